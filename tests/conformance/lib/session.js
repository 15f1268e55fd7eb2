// Connected SDK clients for both transports, recording what came back over the wire so that a
// test can look past the SDK's own parsing.
import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';
import { collectLines } from './lines.js';
import { BINARY, requireBinary } from './tesvo.js';

const CLIENT_INFO = { name: 'tesvo-conformance', version: '1.0.0' };

// Messages the transport delivered and errors it reported. Protocol.connect chains the handlers
// that are already set on the transport, so these see everything the client sees.
function record(transport) {
  const session = { received: [], errors: [] };
  transport.onmessage = (message) => session.received.push(message);
  transport.onerror = (error) => session.errors.push(error);
  return session;
}

// The SDK spawns the server itself; `env` is all of its TESVO_ settings.
export async function openStdio(env) {
  requireBinary();
  const transport = new StdioClientTransport({ command: BINARY, env, stderr: 'pipe' });
  const stderr = collectLines(transport.stderr);
  const session = record(transport);
  const client = new Client(CLIENT_INFO);
  await client.connect(transport);
  // The transport keeps its child to itself; the exit status is only visible on that object.
  const child = transport._process;
  assert.ok(child && typeof child.once === 'function', 'the SDK transport no longer exposes its child process');
  return { ...session, client, transport, child, stderrLine: stderr.firstLine };
}


// `exchanges` lists every HTTP POST the SDK made: the JSON-RPC it sent and the status it got.
export async function openHttp(url, token) {
  const exchanges = [];
  const recordingFetch = async (input, init) => {
    const reply = await fetch(input, init);
    exchanges.push({
      method: init?.method ?? 'GET',
      sent: typeof init?.body === 'string' ? JSON.parse(init.body) : undefined,
      status: reply.status,
      contentType: reply.headers.get('content-type'),
    });
    return reply;
  };
  const headers = token === undefined ? {} : { Authorization: `Bearer ${token}` };
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers },
    fetch: recordingFetch,
  });
  const session = record(transport);
  const client = new Client(CLIENT_INFO);
  await client.connect(transport);
  return { ...session, client, transport, exchanges };
}

// Calls a tool and checks both the SDK's view and the raw JSON-RPC result.
export async function callAndCheck(session, tool, args, { text, isError }) {
  const result = await session.client.callTool({ name: tool, arguments: args });
  const raw = session.received.at(-1);
  assert.deepEqual(raw.result, { content: [{ type: 'text', text }], isError }, `raw result of ${tool}`);
  assert.deepEqual(result.content, [{ type: 'text', text }]);
  assert.equal(result.isError, isError);
}

// A tools/call the server must refuse as a protocol error, which the SDK raises as McpError.
export async function expectUnknownTool(session, tool) {
  await assert.rejects(session.client.callTool({ name: tool, arguments: {} }), (error) => {
    assert.ok(error instanceof McpError, `expected McpError, got ${error}`);
    assert.equal(error.code, -32602);
    assert.match(error.message, new RegExp(`unknown tool: ${tool}$`));
    return true;
  });
  const raw = session.received.at(-1);
  assert.deepEqual(raw.error, { code: -32602, message: `unknown tool: ${tool}` });
}

// The initialize answer as it came over the wire, and the version the SDK proposed.
export function checkInitialize(session) {
  const reply = session.received.find((m) => m.result?.serverInfo);
  assert.ok(reply, 'no initialize result received');
  assert.deepEqual(reply.result, {
    capabilities: { tools: {} },
    protocolVersion: '2025-06-18',
    serverInfo: { name: 'tesvo-mcp', version: '0.43.0' },
  });
  assert.deepEqual(session.client.getServerVersion(), { name: 'tesvo-mcp', version: '0.43.0' });
  assert.deepEqual(session.client.getServerCapabilities(), { tools: {} });
}
