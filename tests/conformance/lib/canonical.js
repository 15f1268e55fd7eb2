// The server writes every JSON value compactly with object members in ascending key order; tests
// build their expected texts the same way so that a comparison is byte for byte.
export function canonical(value) {
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    // Byte order of the UTF-8 keys, which is not JavaScript's UTF-16 order for every key.
    const keys = Object.keys(value).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
    return `{${keys.map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value);
}
