// The fake server's SCRAM side is checked against the published exchange before it is trusted
// to judge the program's client side.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { ScramError, ScramServerSession } from './lib/scram.js';

// RFC 7677, section 3.
const example = {
  user: 'user',
  password: 'pencil',
  nonceSuffix: '%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0',
  salt: Buffer.from('W22ZaJ0SNY7soEsUEjb6gQ==', 'base64'),
  iterations: 4096,
};
const clientFirst = 'n,,n=user,r=rOprNGfwEbeRWgbNEkqO';
const clientFinal =
  'c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=';

test('the fake SCRAM server reproduces the RFC 7677 example', () => {
  const session = new ScramServerSession(example);
  assert.equal(
    session.first(clientFirst),
    'r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096',
  );
  assert.equal(session.final(clientFinal), 'v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=');
  assert.equal(session.authenticated, true);
});

test('the fake SCRAM server refuses what a wrong client sends', async (t) => {
  const flipped = clientFinal.replace('p=dHzb', 'p=dHzc');
  const cases = [
    ['a wrong proof', (s) => (s.first(clientFirst), s.final(flipped))],
    ['a wrong password', (s) => (s.first(clientFirst), s.final(clientFinal)), { password: 'pencils' }],
    ['another user', (s) => s.first('n,,n=other,r=rOprNGfwEbeRWgbNEkqO')],
    ['a nonce that is not the server nonce', (s) => (s.first(clientFirst), s.final(clientFinal.replace('k0,p=', 'k1,p=')))],
    ['a channel binding header', (s) => s.first('y,,n=user,r=rOprNGfwEbeRWgbNEkqO')],
    ['the final message first', (s) => s.final(clientFinal)],
  ];
  for (const [name, run, override] of cases) {
    await t.test(name, () => {
      const session = new ScramServerSession({ ...example, ...override });
      assert.throws(() => run(session), ScramError);
      assert.notEqual(session.authenticated, true);
    });
  }
});
