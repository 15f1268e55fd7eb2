// The official SDK client spawns the server over stdio, against a fake wire-protocol database.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { AjvJsonSchemaValidator } from '@modelcontextprotocol/sdk/validation/ajv';
import { checkCatalogue, WRITE_TOOLS } from './lib/catalogue.js';
import { FakeWireServer } from './lib/fake-wire.js';
import { callAndCheck, checkInitialize, expectUnknownTool, openStdio } from './lib/session.js';
import { exitOf } from './lib/tesvo.js';
import { casesFor, ERROR_CASES, SUCCESS_CASES } from './lib/tool-cases.js';

const USER = 'reader';
const PASSWORD = 'correct horse, battery=staple';

const isAuth = (command) => command.cmd === 'authenticate' || command.cmd === 'authenticate_continue';

// Runs one tool call and checks the answer and exactly the commands it put on the wire.
async function runCase(session, wire, c, isError) {
  c.expect.setup?.(wire);
  const mark = wire.commands.length;
  await callAndCheck(session, c.tool, c.args, { text: c.expect.text, isError });
  const sent = wire.commands.slice(mark).map((r) => r.command).filter((cmd) => !isAuth(cmd));
  assert.deepEqual(sent, c.expect.sent);
}

async function closeAndExpectExit(session) {
  const exited = exitOf(session.child);
  await session.client.close();
  assert.deepEqual(await exited, { code: 0, signal: null });
}

describe('stdio, SCRAM-SHA-256 and write tools', () => {
  let wire;
  let session;

  before(async () => {
    wire = await new FakeWireServer({ user: USER, password: PASSWORD }).start();
    session = await openStdio({
      TESVO_ADDR: wire.address,
      TESVO_USER: USER,
      TESVO_PASSWORD: PASSWORD,
      TESVO_MCP_WRITES: '1',
    });
  });

  after(async () => {
    if (session?.child.exitCode === null) await session.client.close();
    await wire?.close();
  });

  test('initialize: server info, tools capability, negotiated version', async () => {
    checkInitialize(session);
    assert.equal(await session.stderrLine(), `tesvo-mcp 0.43.0: Tesvo at ${wire.address} (SCRAM), WRITE TOOLS ENABLED\n`);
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

  test('every successful call below satisfies the advertised input schema', async () => {
    const { tools } = await session.client.listTools();
    const validator = new AjvJsonSchemaValidator();
    for (const c of SUCCESS_CASES) {
      const schema = tools.find((t) => t.name === c.tool).inputSchema;
      const verdict = validator.getValidator(schema)(c.args);
      assert.ok(verdict.valid, `${c.tool}: ${verdict.errorMessage}`);
    }
  });

  describe('each tool succeeds', () => {
    for (const c of casesFor(SUCCESS_CASES, 'stdio')) test(c.name, () => runCase(session, wire, c, false));
  });

  describe('each tool fails as a tool result', () => {
    for (const c of casesFor(ERROR_CASES, 'stdio')) test(c.name, () => runCase(session, wire, c, true));
  });

  test('a tool that does not exist is a protocol error', async () => {
    await expectUnknownTool(session, 'drop_database');
    await expectUnknownTool(session, 'Find');
  });

  test('one connection, authenticated once, carried every command', () => {
    const auth = wire.commands.filter((r) => isAuth(r.command));
    assert.deepEqual(
      auth.map((r) => [r.connection, r.command.cmd]),
      [
        [1, 'authenticate'],
        [1, 'authenticate_continue'],
      ],
    );
    assert.match(auth[0].command.payload, /^n,,n=reader,r=[A-Za-z0-9+/]{22}==$/);
    const data = wire.commands.filter((r) => !isAuth(r.command));
    assert.ok(data.length > 0);
    assert.ok(data.every((r) => r.connection === 1 && r.authenticated));
    assert.equal(wire.connections, 1);
  });

  test('the SDK saw no transport error', () => {
    assert.deepEqual(session.errors, []);
  });

  test('closing stdin ends the server with status 0', () => closeAndExpectExit(session));
});

describe('stdio, no credentials, read tools only', () => {
  let wire;
  let session;

  before(async () => {
    wire = await new FakeWireServer().start();
    session = await openStdio({ TESVO_ADDR: wire.address });
  });

  after(async () => {
    if (session?.child.exitCode === null) await session.client.close();
    await wire?.close();
  });

  test('initialize and ping', async () => {
    checkInitialize(session);
    assert.equal(await session.stderrLine(), `tesvo-mcp 0.43.0: Tesvo at ${wire.address} (no auth), read-only tools\n`);
    assert.deepEqual(await session.client.ping(), {});
  });

  test('tools/list offers only the read tools', async () => {
    await session.client.listTools();
    checkCatalogue(assert, session.received.at(-1).result.tools, false);
  });

  test('read tools run without authenticating', async () => {
    for (const c of casesFor(SUCCESS_CASES, 'stdio').filter((k) => !k.writes)) {
      await runCase(session, wire, c, false);
    }
    assert.ok(wire.commands.length > 0);
    assert.equal(wire.commands.filter((r) => isAuth(r.command)).length, 0);
  });

  test('write tools are unknown tools', async () => {
    for (const { name } of WRITE_TOOLS) await expectUnknownTool(session, name);
  });

  test('the SDK saw no transport error', () => {
    assert.deepEqual(session.errors, []);
  });

  test('closing stdin ends the server with status 0', () => closeAndExpectExit(session));
});

describe('stdio, wrong password', () => {
  let wire;
  let session;

  before(async () => {
    wire = await new FakeWireServer({ user: USER, password: PASSWORD }).start();
    session = await openStdio({ TESVO_ADDR: wire.address, TESVO_USER: USER, TESVO_PASSWORD: 'wrong' });
  });

  after(async () => {
    if (session?.child.exitCode === null) await session.client.close();
    await wire?.close();
  });

  test('the refusal is a tool error and no command gets through', async () => {
    await callAndCheck(session, 'count', { collection: 'users' }, { text: 'authentication failed', isError: true });
    // Two attempts, each on a new connection, and nothing but authentication on either.
    assert.deepEqual(
      wire.commands.map((r) => [r.connection, r.command.cmd]),
      [
        [1, 'authenticate'],
        [1, 'authenticate_continue'],
        [2, 'authenticate'],
        [2, 'authenticate_continue'],
      ],
    );
  });

  test('closing stdin ends the server with status 0', () => closeAndExpectExit(session));
});
