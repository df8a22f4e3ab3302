// The client update against s3rver, an S3 server we did not write, as an operator would publish the
// game: through the AWS SDK, every object in one piece, so that each lists the MD5 of its bytes as
// its ETag. More than one listing page of objects, so that the store's own continuation tokens
// are followed. velmora-devsite names the bucket as the accounts site; velmora-cli plays.
import { CompleteMultipartUploadCommand, CreateMultipartUploadCommand, DeleteObjectCommand,
  UploadPartCommand } from '@aws-sdk/client-s3';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync,
  writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { downloaded, Player, programs, startDevsite } from './player.mjs';
import { publish, startStore } from './s3store.mjs';

const kSmallFiles = 1040;  // past one listing page of 1,000 keys

const work = mkdtempSync(path.join(tmpdir(), 'velmora-s3-'));
const published = path.join(work, 'published');
const player = new Player(work);
let store;
let devsite;

function put(relative, bytes) {
  const file = path.join(published, relative);
  mkdirSync(path.dirname(file), { recursive: true });
  writeFileSync(file, bytes);
}

// Puts `parts` under `key` as one object uploaded in parts.
async function putInParts(key, parts) {
  const { UploadId } = await store.client.send(
    new CreateMultipartUploadCommand({ Bucket: 'velmora', Key: key }));
  const done = [];
  for (const [i, Body] of parts.entries()) {
    const { ETag } = await store.client.send(new UploadPartCommand({ Bucket: 'velmora', Key: key,
      UploadId, PartNumber: i + 1, Body }));
    done.push({ ETag, PartNumber: i + 1 });
  }
  await store.client.send(new CompleteMultipartUploadCommand({ Bucket: 'velmora', Key: key,
    UploadId, MultipartUpload: { Parts: done } }));
}

const play = () => player.play();
const clientFolder = () => player.clientFolder();
const run = (program, words) => player.run(program, words);

before(async () => {
  copyFileSync(programs.standin, path.join(work, 'standin'));
  put('velmora-client.exe', readFileSync(programs.standin));
  for (let i = 0; i < kSmallFiles; i++)
    put(`data/part-${String(i).padStart(4, '0')}.dat`, `part ${i} ${'x'.repeat(i % 97)}`);
  put('data/big.pak', randomBytes(3 * 1024 * 1024 + 7));
  store = await startStore({ dir: path.join(work, 'store') });
  assert.equal(await publish(store, published, 'game/'), kSmallFiles + 2);
  let siteUrl;
  ({ child: devsite, url: siteUrl } = await startDevsite(store.url));
  await player.join('s3', siteUrl);
});

after(async () => {
  devsite?.kill('SIGTERM');
  await store?.close();
  rmSync(work, { recursive: true, force: true });
});

test('Play downloads every object and verifies it by its MD5; a second Play downloads nothing', async () => {
  const first = await play();
  assert.equal(first.status, 0, first.err);
  assert.equal(first.out, 'null');
  const total = kSmallFiles + 2;
  assert.equal(downloaded(first.events).length, total);
  const ready = first.events.at(-1);
  assert.equal(ready.stage, 'ready');
  assert.equal(ready.done, ready.total);
  for (const name of ['velmora-client.exe', 'data/big.pak', 'data/part-1039.dat'])
    assert.deepEqual(readFileSync(path.join(clientFolder(), name)),
      readFileSync(path.join(published, name)), name);
  // The stand-in started from the downloaded client.
  assert.ok(statSync(path.join(clientFolder(), 'standin-run.json')).isFile());

  const second = await play();
  assert.equal(second.status, 0, second.err);
  assert.deepEqual(second.events, [
    { stage: 'checking', file: '', done: 0, total: 0, received: 0, profileId: 's3' },
    { stage: 'ready', file: '', done: 0, total: 0, received: 0, profileId: 's3' },
  ]);
});

test('A local copy that no longer matches the listed MD5 is fetched again, and only it', async () => {
  assert.equal((await play()).status, 0);
  const local = path.join(clientFolder(), 'data/part-0007.dat');
  writeFileSync(local, 'edited by hand');
  const again = await play();
  assert.equal(again.status, 0, again.err);
  assert.deepEqual(downloaded(again.events), ['data/part-0007.dat']);
  assert.deepEqual(readFileSync(local), readFileSync(path.join(published, 'data/part-0007.dat')));
});

test('An object changed behind the store, its listed MD5 unchanged, is caught as damaged', async () => {
  assert.equal((await play()).status, 0);
  const key = 'game/data/part-0500.dat';
  const held = store.objectFile(key);
  const original = readFileSync(held);
  writeFileSync(held, Buffer.from(original.toString().toUpperCase()));
  rmSync(path.join(clientFolder(), 'data/part-0500.dat'));
  try {
    const damaged = await play();
    assert.equal(damaged.status, 1);
    assert.equal(damaged.out, JSON.stringify(`${store.url}/${key} came damaged: try again.`));
    assert.ok(!statSync(path.join(clientFolder(), 'data/part-0500.dat'), { throwIfNoEntry: false }));
  } finally {
    writeFileSync(held, original);
  }
  assert.equal((await play()).status, 0);
});

// s3rver lists an object uploaded in parts with the MD5 of all its bytes, where S3 and its kin list
// "{md5 of the parts' digests}-{parts}" (that refusal is tested against velmora-devsite): here
// such an object verifies like any other, and the publisher's check pages through the store.
test('The publisher\'s check pages through the store; an object put in parts there verifies', async () => {
  const key = 'game/data/multi.bin';
  await putInParts(key, [randomBytes(5 * 1024 * 1024), Buffer.from('end')]);
  try {
    const check = await run(programs.check, [store.url, 'game/']);
    assert.equal(check.status, 0, check.out + check.err);
    assert.equal(check.out, `${kSmallFiles + 3} objects, 0 that cannot be verified\n`);
    const played = await play();
    assert.equal(played.status, 0, played.err);
    assert.deepEqual(downloaded(played.events), ['data/multi.bin']);
  } finally {
    await store.client.send(new DeleteObjectCommand({ Bucket: 'velmora', Key: key }));
  }
});

// Last, as the release's key stays pinned for the site from then on: a signed release whose
// large file went up in parts installs by the release's digests, and the publisher's check reads
// every object against the release.
test('A signed release installs objects put in parts by its own digests', async () => {
  const large = randomBytes(9 * 1024 * 1024);
  put('data/large.bin', large);
  await putInParts('game/data/large.bin', [large.subarray(0, 5 * 1024 * 1024),
    large.subarray(5 * 1024 * 1024)]);
  const key = path.join(work, 'release.key');
  assert.equal((await run(programs.publish, ['keygen', key])).status, 0);
  const signed = await run(programs.publish, ['sign', '--key', key, '--version', '1', published]);
  assert.equal(signed.status, 0, signed.err);
  assert.equal(await publish(store, published, 'game/'), 1);

  const played = await play();
  assert.equal(played.status, 0, played.err);
  assert.deepEqual(downloaded(played.events), ['data/large.bin']);
  assert.deepEqual(readFileSync(path.join(clientFolder(), 'data/large.bin')), large);
  assert.ok(!statSync(path.join(clientFolder(), 'velmora-release.json'), { throwIfNoEntry: false }));
  const check = await run(programs.check, ['--deep', store.url, 'game/']);
  assert.equal(check.status, 0, check.out + check.err);
  assert.match(check.out, new RegExp(`^release 1 signed by .*: ${kSmallFiles + 3} files, 0 that cannot be installed\n$`));
});
