// The official SDK client speaks Streamable HTTP to the server in HTTP mode, which carries every
// tool call to a fake REST endpoint.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { LATEST_PROTOCOL_VERSION } from '@modelcontextprotocol/sdk/types.js';
import { checkCatalogue, WRITE_TOOLS } from './lib/catalogue.js';
import { FakeRestServer } from './lib/fake-rest.js';
import { callAndCheck, checkInitialize, expectUnknownTool, openHttp } from './lib/session.js';
import { startHttpServer, stopHttpServer } from './lib/tesvo.js';
import { casesFor, ERROR_CASES, PROJECT, SUCCESS_CASES } from './lib/tool-cases.js';

const TOKEN = 'tok-123';

// Runs one tool call and checks the answer and exactly the requests the endpoint received.
async function runCase(session, rest, c, isError) {
  c.expect.setup?.(rest);
  const mark = rest.requests.length;
  await callAndCheck(session, c.tool, c.args, { text: c.expect.text, isError });
  const received = rest.requests.slice(mark);
  assert.deepEqual(
    received.map(({ method, path, query, body }) => ({ method, path, query, body })),
    c.expect.sent,
  );
  for (const r of received) {
    assert.equal(r.headers.authorization, `Bearer ${TOKEN}`);
    if (r.method !== 'GET') assert.equal(r.headers['content-type'], 'application/json');
    if (r.path.startsWith('/rest/v1/')) assert.equal(r.headers['accept-profile'], 'tsdb');
  }
}

// SIGTERM drains the server, which then exits with status 0.
async function stopAndExpectDrained(server) {
  assert.equal(server.child.exitCode, null, `the server exited on its own; stderr: ${server.stderr()}`);
  assert.deepEqual(await stopHttpServer(server), { code: 0, signal: null });
}

describe('HTTP, write tools on', () => {
  let rest;
  let server;
  let session;

  before(async () => {
    rest = await new FakeRestServer({ token: TOKEN }).start();
    server = await startHttpServer({ TESVO_MCP_UPSTREAM: `${rest.url}/`, TESVO_MCP_WRITES: '1' });
    session = await openHttp(`${server.base}/mcp/${PROJECT}`, TOKEN);
  });

  after(async () => {
    await session?.client.close();
    if (server) await stopHttpServer(server);
    await rest?.close();
  });

  test('initialize: server info, tools capability, negotiated version', async () => {
    checkInitialize(session);
    const [init, initialized] = session.exchanges;
    assert.equal(init.sent.method, 'initialize');
    assert.equal(init.sent.params.protocolVersion, LATEST_PROTOCOL_VERSION);
    assert.equal(init.status, 200);
    assert.equal(init.contentType, 'application/json');
    // A POST holding only a notification is answered with no content.
    assert.equal(initialized.sent.method, 'notifications/initialized');
    assert.equal(initialized.status, 204);
    assert.equal(
      await server.stderrLine(),
      `tesvo-mcp: HTTP transport on 127.0.0.1:${server.port} → REST ${rest.url}/, project from /mcp/<ref>, WRITE TOOLS ENABLED\n`,
    );
  });

  test('ping', async () => {
    assert.deepEqual(await session.client.ping(), {});
  });

  test('tools/list offers every tool and the SDK takes them as they are', async () => {
    const listed = await session.client.listTools();
    const raw = session.received.at(-1).result;
    assert.deepEqual(Object.keys(raw), ['tools']);
    checkCatalogue(assert, raw.tools, true);
    assert.deepEqual(listed.tools, raw.tools);
  });

  describe('each tool succeeds', () => {
    for (const c of casesFor(SUCCESS_CASES, 'http')) test(c.name, () => runCase(session, rest, c, false));
  });

  describe('each tool fails as a tool result', () => {
    for (const c of casesFor(ERROR_CASES, 'http')) test(c.name, () => runCase(session, rest, c, true));
  });

  test('a tool that does not exist is a protocol error', async () => {
    await expectUnknownTool(session, 'drop_database');
    await expectUnknownTool(session, 'Find');
  });

  test('a refused bearer token comes back as a tool error', async (t) => {
    for (const [label, token] of [
      ['wrong token', 'stolen'],
      ['no token', undefined],
    ]) {
      await t.test(label, async () => {
        const other = await openHttp(`${server.base}/mcp/${PROJECT}`, token);
        try {
          await callAndCheck(other, 'count', { collection: 'users' }, {
            text: 'access denied (401): invalid token',
            isError: true,
          });
        } finally {
          await other.client.close();
        }
      });
    }
  });

  test('every reply was 200 JSON, or 204 for the notification', () => {
    for (const e of session.exchanges) {
      const notification = e.sent && !Array.isArray(e.sent) && e.sent.id === undefined;
      if (notification) assert.equal(e.status, 204);
      else assert.deepEqual([e.status, e.contentType], [200, 'application/json'], JSON.stringify(e.sent));
    }
  });

  test('the SDK saw no transport error', () => {
    assert.deepEqual(session.errors, []);
  });

  test('the client closes and the server stops when told to', async () => {
    await session.client.close();
    await stopAndExpectDrained(server);
  });
});

describe('HTTP, read tools only', () => {
  let rest;
  let server;
  let session;

  before(async () => {
    rest = await new FakeRestServer({ token: TOKEN }).start();
    server = await startHttpServer({ TESVO_MCP_UPSTREAM: rest.url });
    session = await openHttp(`${server.base}/mcp/${PROJECT}`, TOKEN);
  });

  after(async () => {
    await session?.client.close();
    if (server) await stopHttpServer(server);
    await rest?.close();
  });

  test('initialize and ping', async () => {
    checkInitialize(session);
    assert.deepEqual(await session.client.ping(), {});
  });

  test('tools/list offers only the read tools', async () => {
    await session.client.listTools();
    checkCatalogue(assert, session.received.at(-1).result.tools, false);
  });

  test('read tools reach the endpoint', async () => {
    for (const c of casesFor(SUCCESS_CASES, 'http').filter((k) => !k.writes)) {
      await runCase(session, rest, c, false);
    }
  });

  test('write tools are unknown tools', async () => {
    const mark = rest.requests.length;
    for (const { name } of WRITE_TOOLS) await expectUnknownTool(session, name);
    assert.equal(rest.requests.length, mark);
  });

  test('the SDK saw no transport error', () => {
    assert.deepEqual(session.errors, []);
  });

  test('the client closes and the server stops when told to', async () => {
    await session.client.close();
    await stopAndExpectDrained(server);
  });
});
