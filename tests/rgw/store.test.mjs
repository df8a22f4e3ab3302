// The client update against Ceph's RADOS Gateway, the S3 store that many operators run, published
// as an operator would: `aws s3 sync` at the AWS CLI's defaults, which sends a file of 8 MiB or
// more up in parts, listed then with an ETag that is no digest of its bytes. tests/rgw/cluster
// runs this with the gateway up and its VELMORA_RGW_* variables set; velmora-devsite names the
// bucket as the accounts site, velmora-cli plays, before and after velmora-publish signs a release.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync,
  writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { downloaded, Player, programs, run, startDevsite } from '../s3/player.mjs';

// Debian's, whatever else PATH may offer under that name.
const kAws = '/usr/bin/aws';
const kMiB = 1024 * 1024;
const store = {
  endpoint: process.env.VELMORA_RGW_ENDPOINT,
  bucket: process.env.VELMORA_RGW_BUCKET,
  accessKey: process.env.VELMORA_RGW_ACCESS_KEY,
  secretKey: process.env.VELMORA_RGW_SECRET_KEY,
};
// The files of the client besides the program; the two large ones go up in parts, the first in
// key order in one part, the other in eight.
const kFiles = {
  'readme.txt': Buffer.from('The game, as the player gets it.\n'),
  'data/empty.dat': Buffer.alloc(0),
  'data/levels/one.map': Buffer.from('level one\n'.repeat(300)),
  'data/eight.pak': randomBytes(8 * kMiB),
  'data/sixty-four.pak': randomBytes(64 * kMiB),
};
const kInParts = ['data/eight.pak', 'data/sixty-four.pak'];
let releaseKey;

const work = mkdtempSync(path.join(tmpdir(), 'velmora-rgw-'));
const published = path.join(work, 'published');
// The owner's keys reach the AWS CLI alone, and its files stay in the test's folder.
const player = new Player(work, Object.fromEntries(Object.entries(process.env)
  .filter(([name]) => !['VELMORA_RGW_ACCESS_KEY', 'VELMORA_RGW_SECRET_KEY'].includes(name))));
const env = player.env;
const awsEnv = {
  ...env,
  AWS_ACCESS_KEY_ID: store.accessKey,
  AWS_SECRET_ACCESS_KEY: store.secretKey,
  AWS_DEFAULT_REGION: 'us-east-1',
  AWS_CONFIG_FILE: path.join(work, 'aws/config'),
  AWS_SHARED_CREDENTIALS_FILE: path.join(work, 'aws/credentials'),
  AWS_EC2_METADATA_DISABLED: 'true',
  AWS_PAGER: '',
};
let devsite;

const play = () => player.play();
const clientFolder = () => player.clientFolder();

async function aws(words) {
  const done = await run(kAws, [...words, '--endpoint-url', store.endpoint],
    { environment: awsEnv });
  assert.equal(done.status, 0, done.out + done.err);
}

// The client folder, as an operator publishes it, into the bucket's game/ prefix.
function sync() {
  return aws(['s3', 'sync', published, `s3://${store.bucket}/game/`]);
}

// The publisher's check of the bucket, with `words` before its URL and prefix.
function checkBucket(...words) {
  return player.run(programs.check, [...words, `${store.endpoint}/${store.bucket}`, 'game/']);
}

function filesBelow(folder, relative = '') {
  return readdirSync(path.join(folder, relative), { withFileTypes: true }).flatMap((entry) => {
    const name = path.posix.join(relative, entry.name);
    return entry.isDirectory() ? filesBelow(folder, name) : [name];
  });
}

before(async () => {
  assert.ok(store.endpoint && store.bucket && store.accessKey && store.secretKey,
    'no gateway: run this through tests/rgw/cluster run FOLDER node --test tests/rgw/');
  mkdirSync(published);
  copyFileSync(programs.standin, path.join(published, 'velmora-client.exe'));
  for (const [name, bytes] of Object.entries(kFiles)) {
    mkdirSync(path.dirname(path.join(published, name)), { recursive: true });
    writeFileSync(path.join(published, name), bytes);
  }
  await sync();
  let siteUrl;
  ({ child: devsite, url: siteUrl } = await startDevsite(`${store.endpoint}/${store.bucket}`));
  await player.join('rgw', siteUrl);
});

after(() => {
  devsite?.kill('SIGTERM');
  rmSync(work, { recursive: true, force: true });
});

test('Without a release, objects uploaded in parts are refused before any download', async () => {
  const check = await checkBucket();
  assert.equal(check.status, 1, check.out + check.err);
  const objects = Object.keys(kFiles).length + 1;
  assert.equal(check.out, kInParts.map((name) => `game/${name}: uploaded in parts, so its ETag is `
    + 'no digest of its bytes: upload it in one piece\n').join('')
    + `${objects} objects, ${kInParts.length} that cannot be verified\n`);

  const refused = await play();
  assert.equal(refused.status, 1, refused.err);
  assert.match(JSON.parse(refused.out), new RegExp(`^game/${kInParts[0]} cannot be verified: `
    + 'the store lists it as uploaded in parts\\.'));
  assert.deepEqual(downloaded(refused.events), []);
  // Nothing was laid out, so nothing was started.
  assert.equal(existsSync(path.join(clientFolder(), 'velmora-client.exe')), false);
  assert.equal(existsSync(path.join(clientFolder(), 'standin-run.json')), false);
});

test('A signed release lets Play install objects uploaded in parts', async () => {
  const key = path.join(work, 'release.key');
  const keygen = await player.run(programs.publish, ['keygen', key]);
  assert.equal(keygen.status, 0, keygen.err);
  assert.match(keygen.out, /^.+\n$/);
  releaseKey = keygen.out.trim();
  const signed = await player.run(programs.publish, ['sign', '--key', key, '--version', '1', published]);
  assert.equal(signed.status, 0, signed.out + signed.err);
  assert.ok(existsSync(path.join(published, 'velmora-release.json')));
  await sync();
  const check = await checkBucket('--key', releaseKey, '--deep');
  assert.equal(check.status, 0, check.out + check.err);
  assert.equal(check.out, `release 1 signed by ${releaseKey}: ${Object.keys(kFiles).length + 1} `
    + 'files, 0 that cannot be installed\n');

  const played = await play();
  assert.equal(played.status, 0, played.out + played.err);
  assert.equal(played.events.at(-1).stage, 'ready');
  // The manifest and the large files' block indexes are published beside the client, never in it.
  const publishedFiles = filesBelow(published);
  const clientFiles = publishedFiles.filter((name) => name !== 'velmora-release.json'
    && !name.endsWith('.blocks'));
  assert.deepEqual(publishedFiles.filter((name) => name.endsWith('.blocks')),
    Object.entries(kFiles).filter(([, bytes]) => bytes.length >= 16 * kMiB)
      .map(([name]) => `${name}.blocks`));
  for (const name of clientFiles)
    assert.ok(readFileSync(path.join(clientFolder(), name)).equals(
      readFileSync(path.join(published, name))), `${name} differs from the published file`);
  for (const name of publishedFiles.filter((name) => !clientFiles.includes(name)))
    assert.ok(!existsSync(path.join(clientFolder(), name)), `${name} is in the client`);
  assert.ok(existsSync(path.join(clientFolder(), 'standin-run.json')));

  const again = await play();
  assert.equal(again.status, 0, again.out + again.err);
  assert.deepEqual(downloaded(again.events), []);
});

// The release's digests vouch for the files, not the store: bytes put in place of an object
// without a new release are refused, and the local copy of the released file stays out.
test('An object replaced in the store without a new release is caught as damaged', async () => {
  assert.ok(existsSync(path.join(published, 'velmora-release.json')), 'no signed release yet');
  const name = kInParts.at(-1);
  const key = `game/${name}`;
  const replacement = path.join(work, 'replacement.pak');
  writeFileSync(replacement, randomBytes(kFiles[name].length));
  await aws(['s3', 'cp', replacement, `s3://${store.bucket}/${key}`]);
  rmSync(path.join(clientFolder(), name));
  try {
    const check = await checkBucket('--key', releaseKey, '--deep');
    assert.equal(check.status, 1, check.out + check.err);
    assert.match(check.out,
      new RegExp(`^${key}: its bytes do not have the SHA-256 the release names$`, 'm'));
    const damaged = await play();
    assert.equal(damaged.status, 1, damaged.err);
    assert.equal(damaged.out,
      JSON.stringify(`${store.endpoint}/${store.bucket}/${key} came damaged: try again.`));
    assert.equal(existsSync(path.join(clientFolder(), name)), false);
  } finally {
    await aws(['s3', 'cp', path.join(published, name), `s3://${store.bucket}/${key}`]);
  }
  const restored = await play();
  assert.equal(restored.status, 0, restored.out + restored.err);
  assert.deepEqual(downloaded(restored.events), [name]);
});
