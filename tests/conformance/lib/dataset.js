// The database both fakes serve. Answers take the shape of the replies that the tools read;
// the fakes do not evaluate filters or SQL, they answer by collection, statement and measurement.

export const DATABASES = ['app', 'logs'];

export const USERS = [
  { _id: 1, name: 'Ada', age: 36 },
  { _id: 2, name: 'Linus', age: 31 },
  { _id: 3, name: 'Grace', age: 45 },
];
export const EVENTS = Array.from({ length: 120 }, (_, i) => ({ _id: i + 1, kind: i % 2 ? 'view' : 'click' }));
export const COLLECTIONS = { users: USERS, events: EVENTS };

export const INDEXES = [{ key: { _id: 1 }, name: '_id_', unique: true }];
export const TABLES = [{ name: 'orders' }];
export const ORDERS_COLUMNS = [
  { column: 'id', type: 'INTEGER' },
  { column: 'total', type: 'REAL' },
];
export const ORDERS_INDEXES = [{ columns: ['id'], name: 'orders_pk' }];
export const ORDERS_ROWS = { columns: ['id', 'total'], rows: [[1, 9.5], [2, 20]] };
export const GROUPED = [{ _id: null, n: 3 }];
export const PLAN = { plan: { examined: 3, returned: 2, strategy: 'scan' }, timing_ms: 1 };
export const HITS = [{ _id: 1, score: 1.5 }];
export const HITS_HIGHLIGHTED = [{ _id: 1, score: 1.5, snippet: '<mark>Ada</mark>' }];
export const CPU_SERIES = { series: [{ points: [[1000, 0.5], [2000, 0.75]], tags: { host: 'a' } }] };

export class DatasetError extends Error {
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

const notFound = (what) => new DatasetError(what, 404);

function collectionOf(command) {
  const docs = COLLECTIONS[command.collection];
  if (!docs) throw notFound(`collection '${command.collection}' not found`);
  return docs;
}

function runSql(sql) {
  if (typeof sql !== 'string') throw new DatasetError('sql must be a string', 400);
  if (/\bnope\b/.test(sql)) throw new DatasetError('no such table: nope', 400);
  if (sql === 'SHOW TABLES') return TABLES;
  if (sql === 'DESCRIBE orders') return ORDERS_COLUMNS;
  if (sql === 'SHOW INDEXES FROM orders') return ORDERS_INDEXES;
  if (/^select\b/i.test(sql)) return ORDERS_ROWS;
  if (/^(insert|update|delete|create|drop)\b/i.test(sql)) return { affected: 1 };
  throw new DatasetError(`cannot run: ${sql}`, 400);
}

// Answers one database command (the object a tool sends) or throws a DatasetError.
export function answer(command) {
  switch (command.engine === 'sql' ? 'sql' : command.engine === 'tsdb' ? 'tsdb' : command.cmd) {
    case 'list_databases':
      return DATABASES;
    case 'list_collections':
      return Object.keys(COLLECTIONS);
    case 'count':
      return { count: collectionOf(command).length };
    case 'find': {
      const docs = collectionOf(command);
      const skip = Number.isInteger(command.skip) ? command.skip : 0;
      const limit = Number.isInteger(command.limit) ? command.limit : docs.length;
      return docs.slice(skip, skip + limit);
    }
    case 'aggregate':
      collectionOf(command);
      return GROUPED;
    case 'explain':
      collectionOf(command.inner ?? {});
      return PLAN;
    case 'list_indexes':
      collectionOf(command);
      return INDEXES;
    case 'text_search':
      collectionOf(command);
      return command.highlight === true ? HITS_HIGHLIGHTED : HITS;
    case 'insert':
      return { inserted: 1 };
    case 'insert_many':
      return { inserted: Array.isArray(command.docs) ? command.docs.length : 0 };
    case 'update':
      collectionOf(command);
      return { matched: 1, modified: 1 };
    case 'delete':
      collectionOf(command);
      return { deleted: 1 };
    case 'sql':
      return runSql(command.sql);
    case 'tsdb':
      if (command.measurement !== 'cpu') throw notFound(`unknown measurement '${command.measurement}'`);
      return CPU_SERIES;
    default:
      throw new DatasetError(`unknown command '${command.cmd}'`, 400);
  }
}
