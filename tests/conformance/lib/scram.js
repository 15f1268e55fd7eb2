// Server side of SCRAM-SHA-256 (RFC 5802 / RFC 7677) without channel binding, as a database
// server runs it for the "authenticate" and "authenticate_continue" commands.
import { createHash, createHmac, pbkdf2Sync, randomBytes, timingSafeEqual } from 'node:crypto';

const hmac = (key, text) => createHmac('sha256', key).update(text).digest();
const sha256 = (data) => createHash('sha256').update(data).digest();

export class ScramError extends Error {}

// One authentication exchange. `nonceSuffix` and `salt` are random unless a test fixes them to
// reproduce a published example.
export class ScramServerSession {
  constructor({ user, password, iterations = 4096, nonceSuffix, salt }) {
    this.user = user;
    this.password = password;
    this.iterations = iterations;
    this.nonceSuffix = nonceSuffix ?? randomBytes(18).toString('base64');
    this.salt = salt ?? randomBytes(16);
    this.state = 'first';
  }

  // client-first-message -> server-first-message
  first(clientFirst) {
    if (this.state !== 'first') throw new ScramError('unexpected authenticate');
    if (typeof clientFirst !== 'string' || !clientFirst.startsWith('n,,')) {
      throw new ScramError('client-first must carry the gs2 header n,,');
    }
    this.clientFirstBare = clientFirst.slice(3);
    const attrs = parseAttributes(this.clientFirstBare);
    if (attrs.get('n') !== this.user) throw new ScramError('authentication failed');
    const clientNonce = attrs.get('r');
    if (!clientNonce) throw new ScramError('client-first without a nonce');
    this.clientNonce = clientNonce;
    this.nonce = clientNonce + this.nonceSuffix;
    this.serverFirst = `r=${this.nonce},s=${this.salt.toString('base64')},i=${this.iterations}`;
    this.state = 'final';
    return this.serverFirst;
  }

  // client-final-message -> server-final-message; throws when the proof does not verify.
  final(clientFinal) {
    if (this.state !== 'final') throw new ScramError('unexpected authenticate_continue');
    this.state = 'done';
    if (typeof clientFinal !== 'string') throw new ScramError('authentication failed');
    const proofAt = clientFinal.lastIndexOf(',p=');
    if (proofAt < 0) throw new ScramError('client-final without a proof');
    const withoutProof = clientFinal.slice(0, proofAt);
    const attrs = parseAttributes(withoutProof);
    if (attrs.get('c') !== 'biws' || attrs.get('r') !== this.nonce) {
      throw new ScramError('authentication failed');
    }
    const proof = Buffer.from(clientFinal.slice(proofAt + 3), 'base64');
    const salted = pbkdf2Sync(this.password, this.salt, this.iterations, 32, 'sha256');
    const storedKey = sha256(hmac(salted, 'Client Key'));
    const authMessage = `${this.clientFirstBare},${this.serverFirst},${withoutProof}`;
    const signature = hmac(storedKey, authMessage);
    if (proof.length !== 32) throw new ScramError('authentication failed');
    const clientKey = Buffer.alloc(32);
    for (let i = 0; i < 32; i += 1) clientKey[i] = proof[i] ^ signature[i];
    if (!timingSafeEqual(sha256(clientKey), storedKey)) throw new ScramError('authentication failed');
    this.authenticated = true;
    return `v=${hmac(hmac(salted, 'Server Key'), authMessage).toString('base64')}`;
  }
}

function parseAttributes(text) {
  const attrs = new Map();
  for (const piece of text.split(',')) {
    const eq = piece.indexOf('=');
    if (eq === 1) attrs.set(piece[0], piece.slice(2));
  }
  return attrs;
}
