// What the store tests share: the build's programs, and a player of the launcher whose folders
// all lie in the test's own, playing through velmora-cli against a velmora-devsite that names the
// store's bucket as the accounts site's.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';

const build = path.resolve(import.meta.dirname, '../../build/release');
export const programs = {
  cli: process.env.VELMORA_CLI ?? `${build}/apps/cli/velmora-cli`,
  devsite: process.env.VELMORA_DEVSITE ?? `${build}/tools/devsite/velmora-devsite`,
  standin: process.env.VELMORA_STANDIN ?? `${build}/tools/standin/velmora-standin`,
  check: process.env.VELMORA_CHECK_BUCKET ?? `${build}/tools/checkbucket/velmora-check-bucket`,
  publish: process.env.VELMORA_PUBLISH ?? `${build}/tools/publish/velmora-publish`,
};
const kApp = 'com.harrowglint.velmora.launcher';

// `program` with `words` in `environment`, `input` on its standard input; its status and output.
// Never waits synchronously: a store may answer from this very process.
export async function run(program, words, { input = '', environment = process.env } = {}) {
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

// The files that each update event names as downloading, once each.
export function downloaded(events) {
  return [...new Set(events.filter((step) => step.stage === 'downloading').map((s) => s.file))];
}

// velmora-devsite on a free port, naming `bucketUrl` with the prefix game/ as its client.
export async function startDevsite(bucketUrl) {
  const child = spawn(programs.devsite,
    ['--port', '0', '--client-url', bucketUrl, '--prefix', 'game/'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await new Promise((resolve, reject) => {
    child.stdout.once('data', (data) => resolve(String(data).trim()));
    child.once('exit', (code) => reject(new Error(`velmora-devsite ended with ${code}`)));
  });
  return { child, url };
}

// A player whose home and data lie below `work`, with `environment` otherwise.
export class Player {
  constructor(work, environment = process.env) {
    this.env = {
      ...environment,
      HOME: path.join(work, 'home'),
      XDG_CONFIG_HOME: path.join(work, 'config'),
      XDG_DATA_HOME: path.join(work, 'data'),
    };
  }

  run(program, words, input = '') {
    return run(program, words, { input, environment: this.env });
  }

  // velmora-cli with `words`; its answer or rejection, and its events.
  async cli(words, input) {
    const { status, out, err } = await this.run(programs.cli, words, input);
    const events = err.split('\n').filter((line) => line.startsWith('{"event"'))
      .map((line) => JSON.parse(line).payload);
    return { status, out: out.trim(), err, events };
  }

  // A profile `id` for the site, selected, with a user signed up there.
  async join(id, siteUrl) {
    this.profile = id;
    this.siteUrl = siteUrl;
    const settings = JSON.parse((await this.cli(['settings', '{}'])).out);
    settings.profiles.push({ ...settings.profiles[0], id, name: id.toUpperCase(), web_url: siteUrl });
    settings.selected = id;
    assert.equal((await this.cli(['save_settings', JSON.stringify({ settings })])).status, 0);
    const signUp = await this.cli(['sign_up', '-'], JSON.stringify({ webUrl: siteUrl,
      username: 'ann', email: 'ann@example.org', password: 'correct horse',
      confirm: 'correct horse' }));
    assert.equal(signUp.status, 0, signUp.err);
  }

  play() {
    return this.cli(['play', JSON.stringify({ profileId: this.profile })]);
  }

  // The client folder of the site joined.
  clientFolder() {
    return path.join(this.env.XDG_DATA_HOME, kApp, 'client', this.siteUrl.replace(/^.*:\/\//, '')
      .replace(/[^A-Za-z0-9]/g, '_'));
  }
}
