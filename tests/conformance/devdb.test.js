// The official SDK client drives the server in both modes against the development database with
// its demo data: a real store answers, so paging totals, ranking, SQL, buckets and roles are the
// database's own rather than a script's.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { checkCatalogue } from './lib/catalogue.js';
import { collectLines } from './lib/lines.js';
import { openHttp, openStdio } from './lib/session.js';
import { DEVDB_BINARY, exitOf, startHttpServer, stopHttpServer } from './lib/tesvo.js';

const USERS = ['writer:w-pass:rw', 'reader:r-pass:ro'];
const TOKENS = ['rw-tok:rw', 'ro-tok:ro'];

// Starts tesvo-devdb on ephemeral loopback ports and reads the ports back from its ready line.
async function startDevdb() {
  if (!existsSync(DEVDB_BINARY)) throw new Error(`${DEVDB_BINARY} is missing: build the project first`);
  const args = ['--demo', '--wire', '127.0.0.1:0', '--rest', '127.0.0.1:0'];
  for (const u of USERS) args.push('--user', u);
  for (const t of TOKENS) args.push('--token', t);
  const child = spawn(DEVDB_BINARY, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const out = collectLines(child.stdout);
  const err = collectLines(child.stderr);
  let line;
  try {
    line = await out.firstLine();
  } catch (e) {
    child.kill('SIGKILL');
    throw new Error(`tesvo-devdb did not come up: ${e.message}; stderr: ${err.all()}`);
  }
  const wire = /wire (127\.0\.0\.1:\d+),/.exec(line)?.[1];
  const rest = /REST (http:\/\/127\.0\.0\.1:\d+),/.exec(line)?.[1];
  assert.ok(wire && rest, `unexpected ready line: ${line}`);
  return { child, wire, rest };
}

async function stopDevdb(devdb) {
  if (devdb && devdb.child.exitCode === null && devdb.child.signalCode === null) devdb.child.kill('SIGTERM');
  if (devdb) await exitOf(devdb.child);
}

// Calls a tool through the SDK and returns its text and error flag, checking the result shape.
async function call(session, name, args) {
  const result = await session.client.callTool({ name, arguments: args });
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return { text: result.content[0].text, isError: result.isError };
}

async function ok(session, name, args) {
  const { text, isError } = await call(session, name, args);
  assert.equal(isError, false, `${name}: ${text}`);
  return JSON.parse(text);
}

// The same questions in both modes; each names the answer the demo data must give. Explain is a
// wire-protocol diagnostic, which the hosted endpoint does not offer.
const READS = [
  ['list_databases', {}, (r) => assert.deepEqual(r, ['default'])],
  [
    'list_collections',
    {},
    (r) =>
      assert.deepEqual(r.collections, [
        { count: 6, name: 'articles' },
        { count: 12, name: 'orders' },
        { count: 8, name: 'users' },
      ]),
  ],
  ['list_tables', {}, (r) => assert.deepEqual(r.rows.map((row) => row[0]), ['products', 'stock_moves'])],
  ['describe_table', { table: 'products' }, (r) => assert.ok(r.rows.some((row) => row[0] === 'sku'))],
  [
    'list_indexes',
    { collection: 'articles' },
    (r) => assert.ok(r.indexes.some((i) => i.type === 'text' && i.ranking === 'bm25')),
  ],
  [
    'find',
    { collection: 'orders', sort: { total: -1 }, skip: 1, limit: 2 },
    (r) => {
      assert.equal(r.returned, 2);
      assert.equal(r.total, 12);
      assert.equal(r.truncated, true);
      assert.ok(r.documents[0].total >= r.documents[1].total);
    },
  ],
  ['count', { collection: 'users', query: { age: { $gte: 50 } } }, (r) => assert.deepEqual(r, { count: 3 })],
  [
    'aggregate',
    {
      collection: 'orders',
      pipeline: [
        { $unwind: '$items' },
        { $group: { _id: '$items.sku', qty: { $sum: '$items.qty' } } },
        { $sort: { qty: -1 } },
        { $limit: 1 },
      ],
    },
    (r) => assert.deepEqual(r, { returned: 1, rows: [{ _id: 'pen-004', qty: 8 }] }),
  ],
  [
    'explain',
    { collection: 'users', command: 'find', query: { _id: 'u3' } },
    (r) => assert.equal(r.strategy, 'id_lookup'),
  ],
  [
    'text_search',
    { collection: 'articles', query: 'index lookup', highlight: true, limit: 3 },
    (r) => {
      assert.equal(r[0]._id, 'a3');
      for (let i = 1; i < r.length; i += 1) assert.ok(r[i - 1].score >= r[i].score, 'ranked best first');
      assert.match(JSON.stringify(r[0].highlights), /<mark>/);
    },
  ],
  [
    'sql_query',
    { sql: 'SELECT name FROM products WHERE price > ? ORDER BY price DESC', params: [100] },
    (r) => assert.deepEqual(r, { columns: ['name'], rows: [['27-inch monitor'], ['Mechanical keyboard']] }),
  ],
  [
    'tsdb_query',
    { measurement: 'cpu', field: 'usage', agg: 'count', group_by: ['region'] },
    (r) => {
      assert.ok(r.series.length >= 2, 'one series per region');
      assert.ok(r.series.every((s) => typeof s.tags.region === 'string'));
    },
  ],
];

// Writes by a read-write login, each checked by reading back.
async function writeAndReadBack(session) {
  assert.deepEqual(await ok(session, 'insert', { collection: 'notes', docs: [{ _id: 1 }, { _id: 2 }] }), {
    inserted_ids: [1, 2],
  });
  assert.deepEqual(
    await ok(session, 'update', { collection: 'notes', query: {}, update: { $set: { seen: true } } }),
    { matched: 2, modified: 2 },
  );
  assert.deepEqual(await ok(session, 'count', { collection: 'notes', query: { seen: true } }), { count: 2 });
  assert.deepEqual(await ok(session, 'delete', { collection: 'notes', query: { _id: 1 } }), { deleted: 1 });
  assert.deepEqual(
    await ok(session, 'sql_execute', { sql: 'UPDATE products SET stock = stock + 1 WHERE sku = ?', params: ['pen-004'] }),
    { rows_affected: 1 },
  );
}

function readTests(getSession, mode) {
  for (const [name, args, check] of READS) {
    if (mode === 'http' && name === 'explain') continue;
    test(`${name} ${JSON.stringify(args)}`, async () => check(await ok(getSession(), name, args)));
  }
}

describe('against tesvo-devdb: stdio with SCRAM-SHA-256', () => {
  let devdb;
  let writer;
  let reader;

  before(async () => {
    devdb = await startDevdb();
    const env = (user, password) => ({
      TESVO_ADDR: devdb.wire,
      TESVO_USER: user,
      TESVO_PASSWORD: password,
      TESVO_MCP_WRITES: '1',
    });
    writer = await openStdio(env('writer', 'w-pass'));
    reader = await openStdio(env('reader', 'r-pass'));
  });

  after(async () => {
    for (const s of [writer, reader]) if (s?.child.exitCode === null) await s.client.close();
    await stopDevdb(devdb);
  });

  test('tools/list offers every tool, the write tools included', async () => {
    checkCatalogue(assert, (await writer.client.listTools()).tools, true);
  });

  describe('reads return the demo data', () => readTests(() => writer, 'stdio'));

  test('a read-write user writes, and the writes read back', () => writeAndReadBack(writer));

  test('a read-only user is refused every write by the database', async () => {
    for (const [name, args, what] of [
      ['sql_execute', { sql: 'DELETE FROM products' }, 'SQL that writes'],
      ['insert', { collection: 'users', doc: { name: 'x' } }, "'insert'"],
    ]) {
      assert.deepEqual(await call(reader, name, args), {
        text: `permission denied: read-only access cannot run ${what}`,
        isError: true,
      });
    }
    assert.deepEqual(await ok(reader, 'sql_query', { sql: 'SELECT count(*) AS n FROM products' }), {
      columns: ['n'],
      rows: [[7]],
    });
  });

  test('a wrong password fails the call, not the session', async () => {
    const session = await openStdio({ TESVO_ADDR: devdb.wire, TESVO_USER: 'writer', TESVO_PASSWORD: 'nope' });
    try {
      assert.deepEqual(await call(session, 'count', { collection: 'users' }), {
        text: 'authentication failed',
        isError: true,
      });
      assert.deepEqual(await session.client.ping(), {});
    } finally {
      await session.client.close();
    }
  });
});

describe('against tesvo-devdb: HTTP through its REST endpoint', () => {
  let devdb;
  let server;
  let writer;
  let reader;

  before(async () => {
    devdb = await startDevdb();
    server = await startHttpServer({ TESVO_MCP_UPSTREAM: `${devdb.rest}/`, TESVO_MCP_WRITES: '1' });
    writer = await openHttp(`${server.base}/mcp/default`, 'rw-tok');
    reader = await openHttp(`${server.base}/mcp/default`, 'ro-tok');
  });

  after(async () => {
    for (const s of [writer, reader]) await s?.client.close();
    if (server) await stopHttpServer(server);
    await stopDevdb(devdb);
  });

  test('tools/list offers every tool, the write tools included', async () => {
    checkCatalogue(assert, (await writer.client.listTools()).tools, true);
  });

  describe('reads return the demo data', () => readTests(() => writer, 'http'));

  test('a read-write token writes, and the writes read back', () => writeAndReadBack(writer));

  test('a read-only token is refused writes; an unknown token is refused everything', async () => {
    assert.deepEqual(await call(reader, 'sql_execute', { sql: 'DROP TABLE stock_moves' }), {
      text: 'access denied (403): permission denied: read-only access cannot run SQL that writes',
      isError: true,
    });
    assert.deepEqual(await ok(reader, 'count', { collection: 'users' }), { count: 8 });
    const stranger = await openHttp(`${server.base}/mcp/default`, 'bad-tok');
    try {
      assert.deepEqual(await call(stranger, 'count', { collection: 'users' }), {
        text: 'access denied (401): invalid bearer token',
        isError: true,
      });
    } finally {
      await stranger.client.close();
    }
  });
});
