// The client update against Ceph's RADOS Gateway, the S3 store that many operators run, published
// as an operator would: `aws s3 sync` at the AWS CLI's defaults, which sends a file of 8 MiB or
// more up in parts, listed then with an ETag that is no digest of its bytes. tests/rgw/cluster
// runs this with the gateway up and its VELMORA_RGW_* variables set; velmora-devsite names the
// bucket as the accounts site, velmora-cli plays, before and after velmora-publish signs a release.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync,
  writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

const build = path.resolve(import.meta.dirname, '../../build/release');
const programs = {
  cli: process.env.VELMORA_CLI ?? `${build}/apps/cli/velmora-cli`,
  devsite: process.env.VELMORA_DEVSITE ?? `${build}/tools/devsite/velmora-devsite`,
  standin: process.env.VELMORA_STANDIN ?? `${build}/tools/standin/velmora-standin`,
  check: process.env.VELMORA_CHECK_BUCKET ?? `${build}/tools/checkbucket/velmora-check-bucket`,
  publish: process.env.VELMORA_PUBLISH ?? `${build}/tools/publish/velmora-publish`,
  // Debian's, whatever else PATH may offer under that name.
  aws: '/usr/bin/aws',
};
const kApp = 'com.harrowglint.velmora.launcher';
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
const env = {
  ...Object.fromEntries(Object.entries(process.env)
    .filter(([name]) => !['VELMORA_RGW_ACCESS_KEY', 'VELMORA_RGW_SECRET_KEY'].includes(name))),
  HOME: path.join(work, 'home'),
  XDG_CONFIG_HOME: path.join(work, 'config'),
  XDG_DATA_HOME: path.join(work, 'data'),
};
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
let siteUrl;

// `program` with `words`, `input` on its standard input; its status and output.
async function run(program, words, { input = '', environment = env } = {}) {
  const child = spawn(program, words, { env: environment });
  let out = '';
  let err = '';
  child.stdout.on('data', (data) => { out += data; });
  child.stderr.on('data', (data) => { err += data; });
  child.stdin.end(input);
  const status = await new Promise((resolve, reject) => {
    child.on('error', reject);
    child.on('close', resolve);
  });
  return { status, out, err };
}

async function cli(words, input) {
  const { status, out, err } = await run(programs.cli, words, { input });
  const events = err.split('\n').filter((line) => line.startsWith('{"event"'))
    .map((line) => JSON.parse(line).payload);
  return { status, out: out.trim(), err, events };
}

function play() {
  return cli(['play', JSON.stringify({ profileId: 'rgw' })]);
}

async function aws(words) {
  const done = await run(programs.aws, [...words, '--endpoint-url', store.endpoint],
    { environment: awsEnv });
  assert.equal(done.status, 0, done.out + done.err);
}

// The client folder, as an operator publishes it, into the bucket's game/ prefix.
function sync() {
  return aws(['s3', 'sync', published, `s3://${store.bucket}/game/`]);
}

// The publisher's check of the bucket, with `words` before its URL and prefix.
function checkBucket(...words) {
  return run(programs.check, [...words, `${store.endpoint}/${store.bucket}`, 'game/']);
}

function downloaded(events) {
  return [...new Set(events.filter((step) => step.stage === 'downloading').map((s) => s.file))];
}

function clientFolder() {
  return path.join(env.XDG_DATA_HOME, kApp, 'client', siteUrl.replace(/^.*:\/\//, '')
    .replace(/[^A-Za-z0-9]/g, '_'));
}

function filesBelow(folder, relative = '') {
  return readdirSync(path.join(folder, relative), { withFileTypes: true }).flatMap((entry) => {
    const name = path.posix.join(relative, entry.name);
    return entry.isDirectory() ? filesBelow(folder, name) : [name];
  });
}

async function startDevsite() {
  const child = spawn(programs.devsite,
    ['--port', '0', '--client-url', `${store.endpoint}/${store.bucket}`, '--prefix', 'game/'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await new Promise((resolve, reject) => {
    child.stdout.once('data', (data) => resolve(String(data).trim()));
    child.once('exit', (code) => reject(new Error(`velmora-devsite ended with ${code}`)));
  });
  return { child, url };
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
  ({ child: devsite, url: siteUrl } = await startDevsite());

  const settings = JSON.parse((await cli(['settings', '{}'])).out);
  settings.profiles.push({ ...settings.profiles[0], id: 'rgw', name: 'RGW', web_url: siteUrl });
  settings.selected = 'rgw';
  assert.equal((await cli(['save_settings', JSON.stringify({ settings })])).status, 0);
  const signUp = await cli(['sign_up', '-'], JSON.stringify({ webUrl: siteUrl, username: 'ann',
    email: 'ann@example.org', password: 'correct horse', confirm: 'correct horse' }));
  assert.equal(signUp.status, 0, signUp.err);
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
  const keygen = await run(programs.publish, ['keygen', key]);
  assert.equal(keygen.status, 0, keygen.err);
  assert.match(keygen.out, /^.+\n$/);
  releaseKey = keygen.out.trim();
  const signed = await run(programs.publish, ['sign', '--key', key, '--version', '1', published]);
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
  for (const name of filesBelow(published).filter((name) => name !== 'velmora-release.json'))
    assert.ok(readFileSync(path.join(clientFolder(), name)).equals(
      readFileSync(path.join(published, name))), `${name} differs from the published file`);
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
