// Every tool, called once to succeed and once to fail, with what each mode must answer and what
// must reach the database: commands on the wire (stdio mode) or requests to the REST endpoint
// (HTTP mode, project PROJECT). A case without a block for a mode does not run in that mode.
import { canonical } from './canonical.js';
import {
  CPU_SERIES,
  EVENTS,
  GROUPED,
  HITS_HIGHLIGHTED,
  INDEXES,
  ORDERS_COLUMNS,
  ORDERS_ROWS,
  PLAN,
  TABLES,
  USERS,
} from './dataset.js';

export const PROJECT = 'proj';

const get = (path, query = []) => ({ method: 'GET', path, query: [...query, ['db', PROJECT]], body: null });
const send = (method, path, body) => ({ method, path, query: [['db', PROJECT]], body });
const sql = (text, extra = {}) => ({ cmd: 'sql', engine: 'sql', sql: text, ...extra });

const ADULTS = { age: { $gt: 30 } };
const PIPELINE = [{ $group: { _id: null, n: { $sum: 1 } } }];
const TSDB_ARGS = {
  measurement: 'cpu',
  field: 'usage',
  start: 1000,
  end: 3000,
  tags: { host: 'a' },
  agg: 'mean',
  interval: 1000,
  group_by: ['host'],
};

export const SUCCESS_CASES = [
  {
    tool: 'list_databases',
    args: {},
    stdio: { text: '["app","logs"]', sent: [{ cmd: 'list_databases' }] },
    // Over REST the project is the one database there is.
    http: { text: `["${PROJECT}"]`, sent: [] },
  },
  {
    tool: 'list_collections',
    args: { db: 'app' },
    stdio: {
      text: canonical({ collections: [{ name: 'users', count: 3 }, { name: 'events', count: 120 }] }),
      sent: [
        { cmd: 'list_collections', db: 'app' },
        { cmd: 'count', collection: 'users', query: {}, db: 'app' },
        { cmd: 'count', collection: 'events', query: {}, db: 'app' },
      ],
    },
    http: {
      text: canonical({ collections: [{ name: 'users', count: 3 }, { name: 'events', count: 120 }] }),
      sent: [get('/api/collections'), get('/api/users/count', [['q', '{}']]), get('/api/events/count', [['q', '{}']])],
    },
  },
  {
    tool: 'list_tables',
    args: {},
    stdio: { text: canonical(TABLES), sent: [sql('SHOW TABLES')] },
    http: { text: canonical(TABLES), sent: [send('POST', '/api/sql', { sql: 'SHOW TABLES' })] },
  },
  {
    tool: 'describe_table',
    args: { table: 'orders' },
    stdio: { text: canonical(ORDERS_COLUMNS), sent: [sql('DESCRIBE orders')] },
    http: { text: canonical(ORDERS_COLUMNS), sent: [send('POST', '/api/sql', { sql: 'DESCRIBE orders' })] },
  },
  {
    tool: 'list_indexes',
    args: { collection: 'users' },
    stdio: {
      text: canonical({ engine: 'document', collection: 'users', indexes: INDEXES }),
      sent: [{ cmd: 'list_indexes', collection: 'users' }],
    },
    http: {
      text: canonical({ engine: 'document', collection: 'users', indexes: INDEXES }),
      sent: [get('/api/users/indexes')],
    },
  },
  {
    tool: 'find',
    args: { collection: 'users', query: ADULTS, sort: { age: -1 }, limit: 5, db: 'app' },
    stdio: {
      text: canonical({ documents: USERS, returned: 3 }),
      sent: [{ cmd: 'find', collection: 'users', query: ADULTS, sort: { age: -1 }, limit: 5, db: 'app' }],
    },
    http: {
      text: canonical({ documents: USERS, returned: 3 }),
      sent: [
        get('/api/users/documents', [
          ['q', '{"age":{"$gt":30}}'],
          ['sort', '{"age":-1}'],
          ['limit', '5'],
        ]),
      ],
    },
  },
  {
    tool: 'find',
    label: 'a full page',
    args: { collection: 'events', limit: 2 },
    stdio: {
      text: canonical({
        documents: EVENTS.slice(0, 2),
        returned: 2,
        truncated: true,
        total: 120,
        note: "showing 2 of the total; refine the query, or raise 'limit' (cap 500) / use 'skip' to page",
      }),
      sent: [
        { cmd: 'find', collection: 'events', query: {}, limit: 2 },
        { cmd: 'count', collection: 'events', query: {} },
      ],
    },
    http: {
      text: canonical({
        documents: EVENTS.slice(0, 2),
        returned: 2,
        truncated: true,
        total: 120,
        note: "showing 2 of the total; refine the query, or raise 'limit' (cap 500) / use 'skip' to page",
      }),
      sent: [
        get('/api/events/documents', [
          ['q', '{}'],
          ['limit', '2'],
        ]),
        get('/api/events/count', [['q', '{}']]),
      ],
    },
  },
  {
    tool: 'count',
    args: { collection: 'users', query: ADULTS },
    stdio: { text: '{"count":3}', sent: [{ cmd: 'count', collection: 'users', query: ADULTS }] },
    http: { text: '{"count":3}', sent: [get('/api/users/count', [['q', '{"age":{"$gt":30}}']])] },
  },
  {
    tool: 'aggregate',
    args: { collection: 'users', pipeline: PIPELINE },
    stdio: {
      text: canonical({ rows: GROUPED, returned: 1 }),
      sent: [{ cmd: 'aggregate', collection: 'users', pipeline: PIPELINE }],
    },
    http: {
      text: canonical({ rows: GROUPED, returned: 1 }),
      sent: [send('POST', '/api/users/aggregate', { pipeline: PIPELINE })],
    },
  },
  {
    tool: 'explain',
    args: { collection: 'users', command: 'find', query: ADULTS, limit: 2 },
    stdio: {
      text: canonical(PLAN),
      sent: [{ cmd: 'explain', inner: { cmd: 'find', collection: 'users', query: ADULTS, limit: 2 } }],
    },
    // HTTP mode has no successful explain; its refusal is among the failures.
  },
  {
    tool: 'sql_query',
    args: { sql: 'SELECT id, total FROM orders WHERE id > ?', params: [0] },
    stdio: {
      text: canonical(ORDERS_ROWS),
      sent: [sql('SELECT id, total FROM orders WHERE id > ?', { params: [0] })],
    },
    http: {
      text: canonical(ORDERS_ROWS),
      sent: [send('POST', '/api/sql', { sql: 'SELECT id, total FROM orders WHERE id > ?', params: [0] })],
    },
  },
  {
    tool: 'tsdb_query',
    args: TSDB_ARGS,
    stdio: { text: canonical(CPU_SERIES), sent: [{ cmd: 'tsdb', engine: 'tsdb', op: 'query', ...TSDB_ARGS }] },
    http: {
      text: canonical(CPU_SERIES),
      sent: [
        get('/rest/v1/cpu', [
          ['select', 'usage'],
          ['ts', 'gte.1000'],
          ['ts', 'lt.3000'],
          ['host', 'eq.a'],
          ['agg', 'mean'],
          ['interval', '1000'],
          ['group_by', 'host'],
        ]),
      ],
    },
  },
  {
    tool: 'text_search',
    args: { collection: 'users', query: 'Ada', highlight: true },
    stdio: {
      text: canonical(HITS_HIGHLIGHTED),
      sent: [{ cmd: 'text_search', collection: 'users', query: 'Ada', limit: 10, highlight: true }],
    },
    http: {
      text: canonical(HITS_HIGHLIGHTED),
      sent: [send('POST', '/api/users/text_search', { query: 'Ada', limit: 10, highlight: true })],
    },
  },
  {
    tool: 'insert',
    writes: true,
    args: { collection: 'users', doc: { name: 'Barbara', age: 29 } },
    stdio: {
      text: '{"inserted":1}',
      sent: [{ cmd: 'insert', collection: 'users', doc: { name: 'Barbara', age: 29 } }],
    },
    http: {
      text: '{"inserted":1}',
      sent: [send('POST', '/api/users/documents', { doc: { name: 'Barbara', age: 29 } })],
    },
  },
  {
    tool: 'insert',
    label: 'several documents',
    writes: true,
    args: { collection: 'users', docs: [{ name: 'Edsger' }, { name: 'Tony' }] },
    stdio: {
      text: '{"inserted":2}',
      sent: [{ cmd: 'insert_many', collection: 'users', docs: [{ name: 'Edsger' }, { name: 'Tony' }] }],
    },
    http: {
      text: '{"inserted":2}',
      sent: [send('POST', '/api/users/documents', { docs: [{ name: 'Edsger' }, { name: 'Tony' }] })],
    },
  },
  {
    tool: 'update',
    writes: true,
    args: { collection: 'users', query: { name: 'Ada' }, update: { $set: { age: 37 } } },
    stdio: {
      text: '{"matched":1,"modified":1}',
      sent: [{ cmd: 'update', collection: 'users', query: { name: 'Ada' }, update: { $set: { age: 37 } } }],
    },
    http: {
      text: '{"matched":1,"modified":1}',
      sent: [send('PATCH', '/api/users/documents', { query: { name: 'Ada' }, update: { $set: { age: 37 } } })],
    },
  },
  {
    tool: 'delete',
    writes: true,
    args: { collection: 'users', query: { name: 'Linus' } },
    stdio: { text: '{"deleted":1}', sent: [{ cmd: 'delete', collection: 'users', query: { name: 'Linus' } }] },
    http: { text: '{"deleted":1}', sent: [send('DELETE', '/api/users/documents', { query: { name: 'Linus' } })] },
  },
  {
    tool: 'sql_execute',
    writes: true,
    args: { sql: 'INSERT INTO orders VALUES (?, ?)', params: [3, 12] },
    stdio: { text: '{"affected":1}', sent: [sql('INSERT INTO orders VALUES (?, ?)', { params: [3, 12] })] },
    http: {
      text: '{"affected":1}',
      sent: [send('POST', '/api/sql', { sql: 'INSERT INTO orders VALUES (?, ?)', params: [3, 12] })],
    },
  },
];

const EXPLAIN_REFUSED =
  'explain is not available over the hosted (HTTP) endpoint — it is a wire-protocol diagnostic; ' +
  'run tesvo-mcp in stdio mode against the server';

// `setup` arms a fake (the wire server or the REST endpoint) to refuse the call's next command.
export const ERROR_CASES = [
  {
    tool: 'list_databases',
    args: {},
    stdio: {
      setup: (wire) => wire.failNext('list_databases', 'not authorized to list databases'),
      text: 'not authorized to list databases',
      sent: [{ cmd: 'list_databases' }],
    },
    // Over REST list_databases makes no request and cannot fail.
  },
  {
    tool: 'list_collections',
    args: { db: 'app' },
    stdio: {
      setup: (wire) => wire.failNext('list_collections', 'database app is not available'),
      text: 'database app is not available',
      sent: [{ cmd: 'list_collections', db: 'app' }],
    },
    http: {
      setup: (rest) => rest.failNext('GET', '/api/collections', 503, { error: 'upstream is restarting' }),
      text: 'request failed (503): upstream is restarting',
      sent: [get('/api/collections')],
    },
  },
  {
    tool: 'list_tables',
    args: {},
    stdio: {
      setup: (wire) => wire.failNext('sql', 'SQL engine is not enabled'),
      text: 'SQL engine is not enabled',
      sent: [sql('SHOW TABLES')],
    },
    http: {
      setup: (rest) => rest.failNext('POST', '/api/sql', 400, { error: 'SQL engine is not enabled' }),
      text: 'request failed (400): SQL engine is not enabled',
      sent: [send('POST', '/api/sql', { sql: 'SHOW TABLES' })],
    },
  },
  {
    tool: 'describe_table',
    args: { table: 'my table' },
    both: { text: '\'table\' is not a valid identifier: "my table"', sent: [] },
  },
  {
    tool: 'list_indexes',
    args: { collection: 'users', table: 'orders' },
    both: { text: "pass exactly one of 'collection' (document engine) or 'table' (SQL engine)", sent: [] },
  },
  {
    tool: 'find',
    args: { collection: 'nope' },
    stdio: {
      text: "collection 'nope' not found",
      sent: [{ cmd: 'find', collection: 'nope', query: {}, limit: 50 }],
    },
    http: {
      text: "not found (404): collection 'nope' not found",
      sent: [
        get('/api/nope/documents', [
          ['q', '{}'],
          ['limit', '50'],
        ]),
      ],
    },
  },
  { tool: 'count', args: {}, both: { text: "missing 'collection'", sent: [] } },
  { tool: 'aggregate', args: { collection: 'users' }, both: { text: "missing 'pipeline'", sent: [] } },
  {
    tool: 'explain',
    args: { collection: 'users', command: 'Find' },
    both: { text: "command must be find|count|aggregate, got 'Find'", sent: [] },
  },
  {
    tool: 'explain',
    label: 'over REST',
    args: { collection: 'users', command: 'find', query: ADULTS, limit: 2 },
    http: { text: EXPLAIN_REFUSED, sent: [] },
  },
  {
    tool: 'sql_query',
    args: { sql: 'DELETE FROM orders' },
    both: {
      text: "sql_query is read-only ('DELETE' refused); writes go through sql_execute, which requires TESVO_MCP_WRITES=1",
      sent: [],
    },
  },
  {
    tool: 'tsdb_query',
    args: { measurement: 'nope', field: 'usage' },
    stdio: {
      text: "unknown measurement 'nope'",
      sent: [{ cmd: 'tsdb', engine: 'tsdb', op: 'query', measurement: 'nope', field: 'usage' }],
    },
    http: {
      text: "not found (404): unknown measurement 'nope'",
      sent: [get('/rest/v1/nope', [['select', 'usage']])],
    },
  },
  { tool: 'text_search', args: { collection: 'users', query: '' }, both: { text: "missing 'query'", sent: [] } },
  {
    tool: 'insert',
    writes: true,
    args: { collection: 'users' },
    both: { text: "pass exactly one of 'doc' or 'docs'", sent: [] },
  },
  {
    tool: 'update',
    writes: true,
    args: { collection: 'users', update: { $set: { age: 1 } } },
    both: { text: "missing 'query'", sent: [] },
  },
  {
    tool: 'delete',
    writes: true,
    args: { collection: 'users', query: {} },
    both: { text: "'query' must be a non-empty filter; deleting all documents is refused", sent: [] },
  },
  {
    tool: 'sql_execute',
    writes: true,
    args: { sql: 'INSERT INTO nope VALUES (1)' },
    stdio: { text: 'no such table: nope', sent: [sql('INSERT INTO nope VALUES (1)')] },
    http: {
      text: 'request failed (400): no such table: nope',
      sent: [send('POST', '/api/sql', { sql: 'INSERT INTO nope VALUES (1)' })],
    },
  },
];

// The cases of one mode ('stdio' or 'http'), each with its expectation for that mode.
export function casesFor(cases, mode) {
  return cases
    .filter((c) => c[mode] || c.both)
    .map((c) => ({ ...c, name: c.label ? `${c.tool} (${c.label})` : c.tool, expect: c[mode] ?? c.both }));
}
