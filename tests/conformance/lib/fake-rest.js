// The hosted REST endpoint that HTTP mode calls: /api/… for documents and SQL, /rest/v1/… for
// time series. It checks the bearer token and answers from the same dataset as the wire fake.
import http from 'node:http';
import { answer, DatasetError } from './dataset.js';

export class FakeRestServer {
  constructor({ token }) {
    this.token = token;
    this.requests = []; // { method, path, query: [[k, v]…], headers, body }
    this.failures = []; // { method, path, status, body }
    this.server = http.createServer((req, res) => this.serve(req, res));
  }

  async start() {
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(0, '127.0.0.1', resolve);
    });
    return this;
  }

  get url() {
    return `http://127.0.0.1:${this.server.address().port}`;
  }

  // The next request with this method and path gets `status` and the JSON `body`.
  failNext(method, path, status, body) {
    this.failures.push({ method, path, status, body });
  }

  async close() {
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  serve(req, res) {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const url = new URL(req.url, 'http://upstream');
      const text = Buffer.concat(chunks).toString('utf8');
      const record = {
        method: req.method,
        path: url.pathname,
        query: [...url.searchParams],
        rawQuery: url.search,
        headers: req.headers,
        body: null,
      };
      this.requests.push(record);
      let status;
      let body;
      try {
        record.body = text === '' ? null : JSON.parse(text);
        [status, body] = this.respond(record);
      } catch (error) {
        record.body = text;
        [status, body] = [400, { error: `bad request body: ${error.message}` }];
      }
      const payload = Buffer.from(JSON.stringify(body), 'utf8');
      res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': payload.length });
      res.end(payload);
    });
  }

  respond(request) {
    if (request.headers.authorization !== `Bearer ${this.token}`) return [401, { error: 'invalid token' }];
    const failure = this.failures.findIndex((f) => f.method === request.method && f.path === request.path);
    if (failure >= 0) {
      const [{ status, body }] = this.failures.splice(failure, 1);
      return [status, body];
    }
    try {
      const command = toCommand(request);
      const data = answer(command);
      return [200, command.cmd === 'list_collections' ? { collections: data } : data];
    } catch (error) {
      if (error instanceof DatasetError) return [error.status, { error: error.message }];
      throw error;
    }
  }
}

// The database command that a REST request stands for.
function toCommand({ method, path, query, headers, body }) {
  const params = new Map(query);
  const json = (key) => (params.has(key) ? JSON.parse(params.get(key)) : undefined);
  const int = (key) => (params.has(key) ? Number(params.get(key)) : undefined);
  if (method === 'GET' && path === '/api/collections') return { cmd: 'list_collections' };
  if (method === 'POST' && path === '/api/sql') return { cmd: 'sql', engine: 'sql', ...body };
  let m = /^\/rest\/v1\/([^/]+)$/.exec(path);
  if (m && method === 'GET' && headers['accept-profile'] === 'tsdb') {
    return { cmd: 'tsdb', engine: 'tsdb', measurement: m[1], field: params.get('select') };
  }
  m = /^\/api\/([^/]+)\/([a-z_]+)$/.exec(path);
  if (!m) throw new DatasetError(`no route for ${method} ${path}`, 404);
  const [, collection, action] = m;
  switch (`${method} ${action}`) {
    case 'GET documents':
      return { cmd: 'find', collection, query: json('q'), limit: int('limit'), skip: int('skip') };
    case 'GET count':
      return { cmd: 'count', collection, query: json('q') };
    case 'GET indexes':
      return { cmd: 'list_indexes', collection };
    case 'POST aggregate':
      return { cmd: 'aggregate', collection, ...body };
    case 'POST text_search':
      return { cmd: 'text_search', collection, ...body };
    case 'POST documents':
      return { cmd: body && 'docs' in body ? 'insert_many' : 'insert', collection, ...body };
    case 'PATCH documents':
      return { cmd: 'update', collection, ...body };
    case 'DELETE documents':
      return { cmd: 'delete', collection, ...body };
    default:
      throw new DatasetError(`no route for ${method} ${path}`, 404);
  }
}
