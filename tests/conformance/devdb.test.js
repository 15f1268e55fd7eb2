// The official SDK client drives the server in both modes against the development database with
// its demo data: a real store answers, so paging totals, ranking, SQL, buckets and roles are the
// database's own rather than a script's.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { checkCatalogue } from './lib/catalogue.js';
import { READS, call, ok, startDevdb, stopDevdb, writeAndReadBack } from './lib/devdb.js';
import { openHttp, openStdio } from './lib/session.js';
import { startHttpServer, stopHttpServer } from './lib/tesvo.js';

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
