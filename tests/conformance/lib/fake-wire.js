// A database server on the native wire protocol: frames of a 4-byte little-endian length and a
// JSON body, replies {"ok":true,"data":…} or {"ok":false,"error":"…"}, optional SCRAM-SHA-256.
import net from 'node:net';
import { answer, DatasetError } from './dataset.js';
import { ScramError, ScramServerSession } from './scram.js';

const MAX_FRAME = 16 * 1024 * 1024;

export class FakeWireServer {
  // With `user` and `password`, every connection must authenticate before any other command.
  constructor({ user, password } = {}) {
    this.credentials = user !== undefined ? { user, password } : null;
    this.commands = []; // { connection, authenticated, command }
    this.connections = 0;
    this.failures = new Map(); // cmd -> queued error texts
    this.sockets = new Set();
    this.server = net.createServer((socket) => this.serve(socket));
  }

  async start() {
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(0, '127.0.0.1', resolve);
    });
    return this;
  }

  get address() {
    return `127.0.0.1:${this.server.address().port}`;
  }

  // The next command named `cmd` is refused with `message`.
  failNext(cmd, message) {
    if (!this.failures.has(cmd)) this.failures.set(cmd, []);
    this.failures.get(cmd).push(message);
  }

  async close() {
    for (const socket of this.sockets) socket.destroy();
    await new Promise((resolve) => this.server.close(resolve));
  }

  serve(socket) {
    this.sockets.add(socket);
    socket.on('close', () => this.sockets.delete(socket));
    socket.on('error', () => {});
    const connection = ++this.connections;
    const state = { scram: null, authenticated: this.credentials === null };
    let pending = Buffer.alloc(0);
    socket.on('data', (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      while (pending.length >= 4) {
        const length = pending.readUInt32LE(0);
        if (length > MAX_FRAME) {
          socket.destroy();
          return;
        }
        if (pending.length < 4 + length) break;
        const body = pending.subarray(4, 4 + length).toString('utf8');
        pending = pending.subarray(4 + length);
        let command;
        try {
          command = JSON.parse(body);
        } catch {
          socket.destroy();
          return;
        }
        this.commands.push({ connection, authenticated: state.authenticated, command });
        socket.write(frame(this.reply(state, command)));
      }
    });
  }

  reply(state, command) {
    const cmd = command?.cmd;
    if (this.credentials && (cmd === 'authenticate' || cmd === 'authenticate_continue')) {
      try {
        if (cmd === 'authenticate') {
          state.scram = new ScramServerSession(this.credentials);
          return { ok: true, data: { payload: state.scram.first(command.payload) } };
        }
        if (!state.scram) throw new ScramError('unexpected authenticate_continue');
        const payload = state.scram.final(command.payload);
        state.authenticated = true;
        return { ok: true, data: { payload } };
      } catch (error) {
        state.scram = null;
        if (error instanceof ScramError) return { ok: false, error: error.message };
        throw error;
      }
    }
    if (!state.authenticated) return { ok: false, error: 'authentication required' };
    const queued = this.failures.get(cmd);
    if (queued?.length) return { ok: false, error: queued.shift() };
    try {
      return { ok: true, data: answer(command) };
    } catch (error) {
      if (error instanceof DatasetError) return { ok: false, error: error.message };
      throw error;
    }
  }
}

function frame(value) {
  const body = Buffer.from(JSON.stringify(value), 'utf8');
  const prefix = Buffer.alloc(4);
  prefix.writeUInt32LE(body.length, 0);
  return Buffer.concat([prefix, body]);
}
