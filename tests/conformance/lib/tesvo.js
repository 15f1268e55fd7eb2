// Locating and running the built server.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { collectLines } from './lines.js';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

// TESVO_MCP_BINARY picks another build (a sanitizer build, say), relative to the repository
// root; the default is the plain one.
export const BINARY = path.resolve(repoRoot, process.env.TESVO_MCP_BINARY || 'build/tesvo-mcp');

// The development database, for the suites that run against real data.
export const DEVDB_BINARY = path.resolve(repoRoot, process.env.TESVO_DEVDB_BINARY || 'build/tesvo-devdb');

export function requireBinary() {
  if (!existsSync(BINARY)) throw new Error(`${BINARY} is missing: build the project first`);
  return BINARY;
}

// Resolves with { code, signal } when `child` has exited, or rejects after `ms`.
export function exitOf(child, ms = 5000) {
  if (child.exitCode !== null || child.signalCode !== null) {
    return Promise.resolve({ code: child.exitCode, signal: child.signalCode });
  }
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`process ${child.pid} still running after ${ms} ms`)), ms);
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal });
    });
  });
}

async function freePort() {
  const probe = net.createServer();
  await new Promise((resolve, reject) => {
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', resolve);
  });
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

// Starts the server in HTTP mode on a free loopback port and waits until its health route
// answers. A port taken by someone else between probing and binding makes the child exit with
// status 1 and an address-in-use failure; then another port is tried.
export async function startHttpServer(env) {
  requireBinary();
  for (let attempt = 0; attempt < 3; attempt += 1) {
    const port = await freePort();
    const child = spawn(BINARY, [], {
      env: { PATH: process.env.PATH, ...env, TESVO_MCP_HTTP_PORT: `127.0.0.1:${port}` },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    const lines = collectLines(child.stderr);
    const stderr = lines.all;
    const base = `http://127.0.0.1:${port}`;
    if (await becameHealthy(child, `${base}/mcp/health`)) {
      return { child, base, port, stderr, stderrLine: lines.firstLine };
    }
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGKILL');
      await exitOf(child);
      throw new Error(`tesvo-mcp did not become healthy on ${base}; stderr: ${stderr()}`);
    }
    await exitOf(child);
    if (!/cannot serve on .*in use/i.test(stderr())) {
      throw new Error(`tesvo-mcp exited (${child.exitCode ?? child.signalCode}); stderr: ${stderr()}`);
    }
  }
  throw new Error('no free port for tesvo-mcp after 3 tries');
}

// Polls the health route every 20 ms for at most 5 s; false when the child exits first or the
// time is up.
async function becameHealthy(child, url) {
  const deadline = Date.now() + 5000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null || child.signalCode !== null) return false;
    try {
      const reply = await fetch(url, { signal: AbortSignal.timeout(1000) });
      await reply.body?.cancel();
      if (reply.status === 200) return true;
    } catch {
      // not listening yet
    }
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return false;
}

// Stops an HTTP-mode server, which has no orderly shutdown of its own, and reports how it ended.
export async function stopHttpServer(server) {
  if (server.child.exitCode === null && server.child.signalCode === null) server.child.kill('SIGTERM');
  return exitOf(server.child);
}
