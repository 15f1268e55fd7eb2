// Standard error arrives on its own pipe, in no fixed order with the replies on standard output;
// `firstLine()` waits (at most 5 s) for the first whole line.
export function collectLines(stream) {
  let text = '';
  const waiting = [];
  stream.setEncoding('utf8');
  stream.on('data', (chunk) => {
    text += chunk;
    if (text.includes('\n')) waiting.splice(0).forEach((resolve) => resolve());
  });
  const firstLine = async () => {
    if (!text.includes('\n')) {
      await new Promise((resolve, reject) => {
        waiting.push(resolve);
        setTimeout(() => reject(new Error(`no line on standard error; got ${JSON.stringify(text)}`)), 5000).unref();
      });
    }
    return text.slice(0, text.indexOf('\n') + 1);
  };
  return { firstLine, all: () => text };
}
