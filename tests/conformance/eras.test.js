// Both protocol eras against the development database: the v2 SDK client in its three
// negotiation modes (default handshake, `auto` probe with fallback, pinned to 2026-07-28) and the
// v1 client, over stdio and HTTP, with TESVO_MCP_PROTOCOL_2026 off and on. Every session that
// connects lists the tools and calls every one of them.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { describe, test } from 'node:test';
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { checkCatalogue } from './lib/catalogue.js';
import { READS, ok, startDevdb, stopDevdb, writeAndReadBack } from './lib/devdb.js';
import { openHttp, openStdio } from './lib/session.js';
import { BINARY, exitOf, requireBinary, startHttpServer, stopHttpServer } from './lib/tesvo.js';

const CLIENT_INFO = { name: 'tesvo-conformance', version: '1.0.0' };
const MODERN = '2026-07-28';

// The v2 client's negotiation modes; `undefined` leaves the option out, as most hosts do.
const MODES = [
  ['v2 default', undefined],
  ['v2 auto', 'auto'],
  ['v2 pinned', { pin: MODERN }],
];

function v2Client(mode) {
  return new Client(CLIENT_INFO, mode === undefined ? {} : { versionNegotiation: { mode } });
}

async function openV2Stdio(env, mode) {
  requireBinary();
  const transport = new StdioClientTransport({ command: BINARY, env, stderr: 'ignore' });
  const client = v2Client(mode);
  await client.connect(transport);
  return { client, exchanges: undefined };
}

// `exchanges` records each POST: the headers and body sent, the status and body received.
async function openV2Http(url, token, mode) {
  const exchanges = [];
  const recordingFetch = async (input, init) => {
    const reply = await fetch(input, init);
    const text = await reply.clone().text();
    exchanges.push({
      headers: new Headers(init?.headers),
      sent: typeof init?.body === 'string' ? JSON.parse(init.body) : undefined,
      status: reply.status,
      received: text === '' ? undefined : JSON.parse(text),
    });
    return reply;
  };
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
    fetch: recordingFetch,
  });
  const client = v2Client(mode);
  await client.connect(transport);
  return { client, exchanges };
}

// What each mode must end up speaking, by whether the server serves the new revision.
function expectedEra(mode, served) {
  if (mode === 'auto' && served) return 'modern';
  if (typeof mode === 'object') return served ? 'modern' : 'refused';
  return 'legacy';
}

function checkEra(session, era) {
  const { client, exchanges } = session;
  assert.equal(client.getProtocolEra(), era);
  assert.equal(client.getNegotiatedProtocolVersion(), era === 'modern' ? MODERN : '2025-06-18');
  assert.deepEqual(client.getServerVersion(), { name: 'tesvo-mcp', version: '0.43.0' });
  if (!exchanges) return;
  // Over HTTP the wire shows it: a modern session never initialises, mirrors every request in
  // the headers and gets results marked complete; a legacy one is today's exchange.
  const requests = exchanges.filter((e) => e.sent?.id !== undefined);
  assert.ok(requests.length > 0);
  for (const e of requests) {
    if (era === 'modern') {
      assert.notEqual(e.sent.method, 'initialize');
      assert.equal(e.headers.get('mcp-protocol-version'), MODERN);
      assert.equal(e.headers.get('mcp-method'), e.sent.method);
      assert.equal(e.sent.params._meta['io.modelcontextprotocol/protocolVersion'], MODERN);
      assert.equal(e.status, 200);
      assert.equal(e.received.result?.resultType, 'complete', JSON.stringify(e.received));
    } else if (e.sent.method !== 'server/discover') {
      assert.equal(e.sent.params?._meta?.['io.modelcontextprotocol/protocolVersion'], undefined);
      assert.equal(e.received.result?.resultType, undefined, JSON.stringify(e.received));
    }
  }
}

// Lists the tools and calls all sixteen against the demo data.
async function useEveryTool(session, transport) {
  checkCatalogue(assert, (await session.client.listTools()).tools, true);
  for (const [name, args, check] of READS) {
    if (transport === 'http' && name === 'explain') continue;
    check(await ok(session, name, args));
  }
  await writeAndReadBack(session);
}

for (const transport of ['stdio', 'http']) {
  for (const served of [false, true]) {
    describe(`${transport}, TESVO_MCP_PROTOCOL_2026 ${served ? 'on' : 'off'}`, () => {
      const switchEnv = served ? { TESVO_MCP_PROTOCOL_2026: '1' } : {};
      // Each session writes, so each gets a fresh database.
      let devdb;
      let server;
      const open = async (mode, v1) => {
        devdb = await startDevdb();
        if (transport === 'stdio') {
          const env = {
            TESVO_ADDR: devdb.wire,
            TESVO_USER: 'writer',
            TESVO_PASSWORD: 'w-pass',
            TESVO_MCP_WRITES: '1',
            ...switchEnv,
          };
          return v1 ? openStdio(env) : openV2Stdio(env, mode);
        }
        server = await startHttpServer({
          TESVO_MCP_UPSTREAM: `${devdb.rest}/`,
          TESVO_MCP_WRITES: '1',
          ...switchEnv,
        });
        const url = `${server.base}/mcp/default`;
        return v1 ? openHttp(url, 'rw-tok') : openV2Http(url, 'rw-tok', mode);
      };
      const close = async (session) => {
        await session?.client.close();
        if (server) await stopHttpServer(server);
        server = undefined;
        await stopDevdb(devdb);
        devdb = undefined;
      };

      for (const [label, mode] of MODES) {
        const era = expectedEra(mode, served);
        test(`${label}: ${era}`, async () => {
          let session;
          try {
            if (era === 'refused') {
              await assert.rejects(open(mode, false), /did not offer pinned protocol version 2026-07-28/);
              return;
            }
            session = await open(mode, false);
            checkEra(session, era);
            await useEveryTool(session, transport);
            checkEra(session, era);
          } finally {
            await close(session);
          }
        });
      }

      test('v1 client: legacy', async () => {
        let session;
        try {
          session = await open(undefined, true);
          assert.deepEqual(session.client.getServerVersion(), { name: 'tesvo-mcp', version: '0.43.0' });
          await useEveryTool(session, transport);
        } finally {
          await close(session);
        }
      });
    });
  }
}

// A client that probed with server/discover and falls back opens an ordinary handshake exchange
// on the same process, and the handshake never agrees to the new revision.
test('stdio: server/discover, then initialize and a call, on one process', async () => {
  const devdb = await startDevdb();
  try {
    const child = spawn(requireBinary(), [], {
      env: {
        PATH: process.env.PATH,
        TESVO_ADDR: devdb.wire,
        TESVO_USER: 'reader',
        TESVO_PASSWORD: 'r-pass',
        TESVO_MCP_PROTOCOL_2026: '1',
      },
      stdio: ['pipe', 'pipe', 'ignore'],
    });
    let out = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => (out += chunk));
    const meta = {
      'io.modelcontextprotocol/protocolVersion': MODERN,
      'io.modelcontextprotocol/clientCapabilities': {},
    };
    const lines = [
      { jsonrpc: '2.0', id: 1, method: 'server/discover', params: { _meta: meta } },
      {
        jsonrpc: '2.0',
        id: 2,
        method: 'initialize',
        params: { protocolVersion: MODERN, capabilities: {}, clientInfo: CLIENT_INFO },
      },
      { jsonrpc: '2.0', method: 'notifications/initialized' },
      { jsonrpc: '2.0', id: 3, method: 'tools/call', params: { name: 'count', arguments: { collection: 'users' } } },
    ];
    child.stdin.end(lines.map((m) => JSON.stringify(m)).join('\n') + '\n');
    assert.deepEqual(await exitOf(child), { code: 0, signal: null });
    const replies = out.trimEnd().split('\n').map((line) => JSON.parse(line));
    assert.equal(replies.length, 3);
    assert.deepEqual(replies[0].result.supportedVersions, [MODERN]);
    assert.deepEqual(replies[1].result, {
      capabilities: { tools: {} },
      protocolVersion: '2025-06-18',
      serverInfo: { name: 'tesvo-mcp', version: '0.43.0' },
    });
    assert.deepEqual(replies[2], {
      jsonrpc: '2.0',
      id: 3,
      result: { content: [{ type: 'text', text: '{"count":8}' }], isError: false },
    });
  } finally {
    await stopDevdb(devdb);
  }
});
