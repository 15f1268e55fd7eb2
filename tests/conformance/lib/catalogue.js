// What a host must see in tools/list: names in order, required members, property types and the
// two hints. Descriptions are checked for presence here; their wording is the unit tests' job.

const DB = { type: 'string', description: 'Target database (optional; defaults to the session/default database)' };

const READ = { readOnlyHint: true, destructiveHint: false };

export const READ_TOOLS = [
  { name: 'list_databases', annotations: READ, properties: {} },
  { name: 'list_collections', annotations: READ, properties: { db: 'string' } },
  { name: 'list_tables', annotations: READ, properties: { db: 'string' } },
  { name: 'describe_table', annotations: READ, required: ['table'], properties: { table: 'string', db: 'string' } },
  {
    name: 'list_indexes',
    annotations: READ,
    properties: { collection: 'string', table: 'string', db: 'string' },
  },
  {
    name: 'find',
    annotations: READ,
    required: ['collection'],
    properties: { collection: 'string', query: 'object', sort: 'object', skip: 'integer', limit: 'integer', db: 'string' },
  },
  {
    name: 'count',
    annotations: READ,
    required: ['collection'],
    properties: { collection: 'string', query: 'object', db: 'string' },
  },
  {
    name: 'aggregate',
    annotations: READ,
    required: ['collection', 'pipeline'],
    properties: { collection: 'string', pipeline: 'array', db: 'string' },
  },
  {
    name: 'explain',
    annotations: READ,
    required: ['collection', 'command'],
    properties: {
      collection: 'string',
      command: 'string',
      query: 'object',
      pipeline: 'array',
      sort: 'object',
      skip: 'integer',
      limit: 'integer',
      db: 'string',
    },
  },
  {
    name: 'sql_query',
    annotations: READ,
    required: ['sql'],
    properties: { sql: 'string', params: 'array', db: 'string' },
  },
  {
    name: 'tsdb_query',
    annotations: READ,
    required: ['measurement', 'field'],
    properties: {
      measurement: 'string',
      field: 'string',
      tags: 'object',
      start: 'integer',
      end: 'integer',
      interval: 'integer',
      group_by: 'array',
      agg: 'string',
      p: 'number',
      db: 'string',
    },
  },
  {
    name: 'text_search',
    annotations: READ,
    required: ['collection', 'query'],
    properties: { collection: 'string', query: 'string', limit: 'integer', highlight: 'boolean', db: 'string' },
  },
];

export const WRITE_TOOLS = [
  {
    name: 'insert',
    annotations: { readOnlyHint: false, destructiveHint: false },
    required: ['collection'],
    properties: { collection: 'string', doc: 'object', docs: 'array', db: 'string' },
  },
  {
    name: 'update',
    annotations: { readOnlyHint: false, destructiveHint: true },
    required: ['collection', 'query', 'update'],
    properties: { collection: 'string', query: 'object', update: 'object', db: 'string' },
  },
  {
    name: 'delete',
    annotations: { readOnlyHint: false, destructiveHint: true },
    required: ['collection', 'query'],
    properties: { collection: 'string', query: 'object', db: 'string' },
  },
  {
    name: 'sql_execute',
    annotations: { readOnlyHint: false, destructiveHint: true },
    required: ['sql'],
    properties: { sql: 'string', params: 'array', db: 'string' },
  },
];

// Checks one tools/list answer, as the SDK parsed it, against the expected catalogue.
export function checkCatalogue(assert, tools, writes) {
  const expected = writes ? [...READ_TOOLS, ...WRITE_TOOLS] : READ_TOOLS;
  assert.deepEqual(
    tools.map((t) => t.name),
    expected.map((t) => t.name),
  );
  for (const [i, want] of expected.entries()) {
    const tool = tools[i];
    const where = `tool ${want.name}`;
    assert.deepEqual(Object.keys(tool).sort(), ['annotations', 'description', 'inputSchema', 'name'], where);
    assert.equal(typeof tool.description, 'string', where);
    assert.ok(tool.description.length > 0, where);
    assert.deepEqual(tool.annotations, want.annotations, where);
    const schema = tool.inputSchema;
    assert.equal(schema.type, 'object', where);
    assert.deepEqual(Object.keys(schema.properties).sort(), Object.keys(want.properties).sort(), where);
    for (const [prop, type] of Object.entries(want.properties)) {
      assert.equal(schema.properties[prop].type, type, `${where}: ${prop}`);
    }
    if (want.required) assert.deepEqual(schema.required, want.required, where);
    else assert.equal('required' in schema, false, `${where} has no required list`);
    if ('db' in want.properties) assert.deepEqual(schema.properties.db, DB, where);
  }
  const explain = tools.find((t) => t.name === 'explain');
  assert.deepEqual(explain.inputSchema.properties.command.enum, ['find', 'count', 'aggregate']);
  const tsdb = tools.find((t) => t.name === 'tsdb_query');
  assert.deepEqual(tsdb.inputSchema.properties.group_by.items, { type: 'string' });
}
