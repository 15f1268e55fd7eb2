// The development database with its demo data, and the questions every suite that drives the
// server against it asks: a real store answers, so paging totals, ranking, SQL, buckets and roles
// are the database's own rather than a script's.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { collectLines } from './lines.js';
import { DEVDB_BINARY, exitOf } from './tesvo.js';

const USERS = ['writer:w-pass:rw', 'reader:r-pass:ro'];
const TOKENS = ['rw-tok:rw', 'ro-tok:ro'];

// Starts tesvo-devdb on ephemeral loopback ports and reads the ports back from its ready line.
export async function startDevdb() {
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

export async function stopDevdb(devdb) {
  if (devdb && devdb.child.exitCode === null && devdb.child.signalCode === null) devdb.child.kill('SIGTERM');
  if (devdb) await exitOf(devdb.child);
}

// Calls a tool through the SDK and returns its text and error flag, checking the result shape.
export async function call(session, name, args) {
  const result = await session.client.callTool({ name, arguments: args });
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return { text: result.content[0].text, isError: result.isError };
}

export async function ok(session, name, args) {
  const { text, isError } = await call(session, name, args);
  assert.equal(isError, false, `${name}: ${text}`);
  return JSON.parse(text);
}

// The same questions in both modes; each names the answer the demo data must give. Explain is a
// wire-protocol diagnostic, which the hosted endpoint does not offer.
export const READS = [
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
export async function writeAndReadBack(session) {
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
