// The official SDK client against the server with TESVO_MCP_HOST_COMPAT on: what hosts that
// reject the default surface need, a result too large for one stdio line, and an origin
// allow-list in HTTP mode.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';
import { checkCatalogue } from './lib/catalogue.js';
import { FakeRestServer } from './lib/fake-rest.js';
import { FakeWireServer } from './lib/fake-wire.js';
import { callAndCheck, openHttp, openStdio } from './lib/session.js';
import { exitOf, startHttpServer, stopHttpServer } from './lib/tesvo.js';
import { PROJECT } from './lib/tool-cases.js';

const TOKEN = 'tok-123';
const ORIGIN = 'http://localhost:6274';
const SDK_LINE_LIMIT = 10 * 1024 * 1024;

// 500 documents of about 24 KB: a 12 MB wire frame, and a find result whose reply line is over
// the SDK's limit.
const BIG = Array.from({ length: 500 }, (_, i) => ({ _id: i + 1, pad: 'x'.repeat(24000) }));

class BigWireServer extends FakeWireServer {
  reply(state, command) {
    if (state.authenticated && command?.collection === 'big') {
      if (command.cmd === 'find') return { ok: true, data: BIG.slice(0, command.limit) };
      if (command.cmd === 'count') return { ok: true, data: { count: BIG.length } };
    }
    return super.reply(state, command);
  }
}

function checkArraysHaveItems(tools) {
  for (const tool of tools) {
    for (const [name, schema] of Object.entries(tool.inputSchema.properties)) {
      if (schema.type === 'array') assert.ok('items' in schema, `${tool.name}.${name} has no items`);
    }
  }
}

function checkCompatInitialize(session) {
  const reply = session.received.find((m) => m.result?.serverInfo);
  assert.deepEqual(reply.result, {
    capabilities: { tools: {} },
    protocolVersion: '2025-11-25',
    serverInfo: { name: 'tesvo-mcp', version: '0.43.0' },
  });
}

// Sends raw bytes on one connection and returns everything until the server closes it.
function exchangeRaw(port, bytes) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    const chunks = [];
    socket.setTimeout(5000, () => socket.destroy(new Error('no close within 5 s')));
    socket.on('data', (chunk) => chunks.push(chunk));
    socket.on('error', reject);
    socket.on('close', () => resolve(Buffer.concat(chunks).toString('utf8')));
    socket.write(bytes);
  });
}

describe('stdio, host compatibility', () => {
  let wire;
  let session;

  before(async () => {
    wire = await new BigWireServer().start();
    session = await openStdio({ TESVO_ADDR: wire.address, TESVO_MCP_HOST_COMPAT: '1' });
  });

  after(async () => {
    if (session?.child.exitCode === null) await session.client.close();
    await wire?.close();
  });

  test('initialize echoes the newer protocol date; capabilities stay tools only', () => {
    checkCompatInitialize(session);
    assert.deepEqual(session.client.getServerCapabilities(), { tools: {} });
  });

  test('every array property names its items', async () => {
    const { tools } = await session.client.listTools();
    checkCatalogue(assert, tools, false);
    checkArraysHaveItems(tools);
    const aggregate = tools.find((t) => t.name === 'aggregate');
    assert.deepEqual(aggregate.inputSchema.properties.pipeline.items, { type: 'object' });
    const sql = tools.find((t) => t.name === 'sql_query');
    assert.deepEqual(sql.inputSchema.properties.params.items, {});
  });

  test('resource and prompt listings are empty instead of errors', async () => {
    assert.deepEqual(await session.client.listResources(), { resources: [] });
    assert.deepEqual(await session.client.listResourceTemplates(), { resourceTemplates: [] });
    assert.deepEqual(await session.client.listPrompts(), { prompts: [] });
  });

  test('a result over the SDK line limit is cut, and the session lives on', async () => {
    const result = await session.client.callTool({ name: 'find', arguments: { collection: 'big', limit: 500 } });
    assert.equal(result.isError, false);
    const raw = session.received.at(-1);
    assert.ok(JSON.stringify(raw).length < SDK_LINE_LIMIT);
    const page = JSON.parse(result.content[0].text);
    assert.ok(page.returned > 0 && page.returned < 500, `returned ${page.returned}`);
    assert.equal(page.documents.length, page.returned);
    assert.deepEqual(page.documents.at(-1), BIG[page.returned - 1]);
    assert.equal(page.truncated, true);
    assert.equal(page.total, 500);
    assert.equal(
      page.note,
      `result cut to ${page.returned} of 500 documents to stay under TESVO_MCP_MAX_RESULT_BYTES; ` +
        "narrow the query or page with 'limit'/'skip'",
    );
    assert.deepEqual(await session.client.ping(), {});
    await callAndCheck(session, 'count', { collection: 'users' }, { text: '{"count":3}', isError: false });
  });

  test('the SDK saw no transport error, and the server ends when the client closes', async () => {
    assert.deepEqual(session.errors, []);
    const exited = exitOf(session.child);
    await session.client.close();
    assert.deepEqual(await exited, { code: 0, signal: null });
  });
});

// The reason for the cap: the same call with the defaults ends the session.
describe('stdio, defaults: the same result is too large for the SDK', () => {
  let wire;
  let session;

  before(async () => {
    wire = await new BigWireServer().start();
    session = await openStdio({ TESVO_ADDR: wire.address });
  });

  after(async () => {
    if (session?.child.exitCode === null) await session.client.close();
    await wire?.close();
  });

  test('the client gives up on the line and stops the server', async () => {
    const exited = exitOf(session.child);
    await assert.rejects(session.client.callTool({ name: 'find', arguments: { collection: 'big', limit: 500 } }));
    assert.ok(
      session.errors.some((e) => /ReadBuffer exceeded maximum size/.test(e.message)),
      session.errors.map((e) => e.message).join('; '),
    );
    await exited;
  });
});

describe('HTTP, host compatibility and an origin allow-list', () => {
  let rest;
  let server;
  let session;

  before(async () => {
    rest = await new FakeRestServer({ token: TOKEN }).start();
    server = await startHttpServer({
      TESVO_MCP_UPSTREAM: rest.url,
      TESVO_MCP_HOST_COMPAT: 'yes',
      TESVO_MCP_ALLOWED_ORIGINS: `${ORIGIN}, https://app.example`,
    });
    session = await openHttp(`${server.base}/mcp/${PROJECT}`, TOKEN);
  });

  after(async () => {
    await session?.client.close();
    if (server) await stopHttpServer(server);
    await rest?.close();
  });

  test('initialize, then 202 for the notification', () => {
    checkCompatInitialize(session);
    const [init, initialized] = session.exchanges;
    assert.equal(init.status, 200);
    assert.equal(initialized.sent.method, 'notifications/initialized');
    assert.equal(initialized.status, 202);
  });

  test('tools, resources and prompts', async () => {
    const { tools } = await session.client.listTools();
    checkCatalogue(assert, tools, false);
    checkArraysHaveItems(tools);
    assert.deepEqual(await session.client.listResources(), { resources: [] });
    assert.deepEqual(await session.client.listPrompts(), { prompts: [] });
    await callAndCheck(session, 'count', { collection: 'users' }, { text: '{"count":3}', isError: false });
  });

  test('a page on a foreign origin is refused before anything reaches the upstream', async () => {
    const mark = rest.requests.length;
    const reply = await fetch(`${server.base}/mcp/${PROJECT}`, {
      method: 'POST',
      headers: { Origin: 'http://evil.example', 'Content-Type': 'application/json', Authorization: `Bearer ${TOKEN}` },
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'count', arguments: { collection: 'users' } } }),
    });
    assert.equal(reply.status, 403);
    assert.equal(reply.headers.get('access-control-allow-origin'), null);
    assert.equal(
      await reply.text(),
      '{"error":{"code":-32600,"message":"origin not allowed: http://evil.example"},"id":null,"jsonrpc":"2.0"}',
    );
    assert.equal(rest.requests.length, mark);
  });

  test('a listed origin is named in the reply, and its preflight allows the MCP headers', async () => {
    const reply = await fetch(`${server.base}/mcp/${PROJECT}`, {
      method: 'POST',
      headers: { Origin: ORIGIN, 'Content-Type': 'application/json' },
      body: JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'ping' }),
    });
    assert.equal(reply.status, 200);
    assert.equal(reply.headers.get('access-control-allow-origin'), ORIGIN);
    assert.equal(reply.headers.get('vary'), 'Origin');
    assert.deepEqual(await reply.json(), { id: 2, jsonrpc: '2.0', result: {} });

    const preflight = await fetch(`${server.base}/mcp/${PROJECT}`, {
      method: 'OPTIONS',
      headers: { Origin: ORIGIN, 'Access-Control-Request-Headers': 'mcp-protocol-version, mcp-session-id' },
    });
    assert.equal(preflight.status, 204);
    assert.equal(preflight.headers.get('access-control-allow-origin'), ORIGIN);
    const allowed = preflight.headers.get('access-control-allow-headers').toLowerCase().split(/,\s*/);
    for (const header of ['mcp-protocol-version', 'mcp-session-id', 'mcp-method', 'mcp-name']) {
      assert.ok(allowed.includes(header), `${header} not in ${allowed}`);
    }
  });

  test('a HEAD reply ends with its head, so the next reply on the connection reads cleanly', async () => {
    const text = await exchangeRaw(
      server.port,
      `HEAD /mcp/${PROJECT} HTTP/1.1\r\nHost: x\r\n\r\n` +
        'GET /mcp/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n',
    );
    const end = text.indexOf('\r\n\r\n') + 4;
    assert.match(text.slice(0, end), /^HTTP\/1\.1 405 Method Not Allowed\r\n[^]*Content-Length: 35\r\n/);
    assert.match(text.slice(end), /^HTTP\/1\.1 200 OK\r\n[^]*\r\n\r\n\{"ok":true,"server":"tesvo-mcp"\}$/);
  });

  test('the SDK saw no transport error', () => {
    assert.deepEqual(session.errors, []);
  });
});
