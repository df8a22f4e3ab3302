// A real S3 implementation that we did not write (s3rver) on loopback, and a folder published into
// it through the S3 API (the AWS SDK) as an operator would: every file in one piece, under a key
// prefix. The tests import it; scripts/run starts it for the demo:
//
//   NODE_OPTIONS=--openssl-legacy-provider \
//     node tests/s3/s3store.mjs --dir STORE --publish CLIENT [--prefix game/] [--port N]
//
// puts what is not there yet, prints the bucket's URL, then serves until it is interrupted.
import S3rver from 's3rver';
import {
  CreateBucketCommand,
  ListObjectsV2Command,
  PutObjectCommand,
  S3Client,
} from '@aws-sdk/client-s3';
import { createHash } from 'node:crypto';
import { createReadStream } from 'node:fs';
import { readdir, stat } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const kBucket = 'velmora';
// s3rver signs its continuation tokens with DES, which Node's OpenSSL 3 offers only through its
// legacy provider.
export const kLegacyOpenssl = '--openssl-legacy-provider';
const kAtOnce = 8;

// s3rver answering on 127.0.0.1 from `dir`, with the bucket made; `url` is the bucket's base URL as
// the launcher is given it (path style, no slash at the end).
export async function startStore({ dir, port = 0 }) {
  const server = new S3rver({ address: '127.0.0.1', port, silent: true, directory: dir });
  const { port: bound } = await server.run();
  const endpoint = `http://127.0.0.1:${bound}`;
  const client = new S3Client({
    endpoint,
    region: 'us-east-1',
    forcePathStyle: true,
    credentials: { accessKeyId: 'S3RVER', secretAccessKey: 'S3RVER' },
    // The SDK would otherwise send streamed bodies in aws-chunked form with checksum trailers,
    // which s3rver does not read.
    requestChecksumCalculation: 'WHEN_REQUIRED',
  });
  await client.send(new CreateBucketCommand({ Bucket: kBucket })).catch((error) => {
    if (error.name !== 'BucketAlreadyOwnedByYou' && error.name !== 'BucketAlreadyExists')
      throw error;
  });
  return {
    url: `${endpoint}/${kBucket}`,
    client,
    // Where s3rver keeps an object's bytes: changing them there is a change behind the store's
    // back, which its listing does not see.
    objectFile: (key) => path.join(dir, kBucket, `${key}._S3rver_object`),
    close: async () => {
      client.destroy();
      await server.close();
    },
  };
}

async function filesBelow(folder, relative = '') {
  const found = [];
  for (const entry of await readdir(path.join(folder, relative), { withFileTypes: true })) {
    const name = path.posix.join(relative, entry.name);
    if (entry.isDirectory()) found.push(...(await filesBelow(folder, name)));
    else if (entry.isFile()) found.push(name);
  }
  return found;
}

async function md5Of(file) {
  const hash = createHash('md5');
  for await (const piece of createReadStream(file)) hash.update(piece);
  return hash.digest('hex');
}

async function listedEtags(client, prefix) {
  const etags = new Map();
  let token;
  do {
    const page = await client.send(
      new ListObjectsV2Command({ Bucket: kBucket, Prefix: prefix, ContinuationToken: token }),
    );
    for (const object of page.Contents ?? []) etags.set(object.Key, object.ETag.replaceAll('"', ''));
    token = page.IsTruncated ? page.NextContinuationToken : undefined;
  } while (token);
  return etags;
}

// Puts every file below `folder` in one piece under `prefix` + its path, kAtOnce at a time,
// leaving out those the store already holds with the same MD5. Gives the number put.
export async function publish(store, folder, prefix) {
  const listed = await listedEtags(store.client, prefix);
  const files = await filesBelow(folder);
  let next = 0;
  let put = 0;
  const putNext = async () => {
    while (next < files.length) {
      const name = files[next++];
      const file = path.join(folder, name);
      if (listed.get(prefix + name) === (await md5Of(file))) continue;
      await store.client.send(
        new PutObjectCommand({
          Bucket: kBucket,
          Key: prefix + name,
          Body: createReadStream(file),
          ContentLength: (await stat(file)).size,
        }),
      );
      put += 1;
    }
  };
  await Promise.all(Array.from({ length: kAtOnce }, putNext));
  return put;
}

function options(words) {
  const given = { prefix: 'game/', port: '0' };
  for (let i = 0; i < words.length; i += 2) {
    const name = words[i].replace(/^--/, '');
    if (!['dir', 'publish', 'prefix', 'port'].includes(name) || i + 1 >= words.length)
      throw new Error(`usage: s3store.mjs --dir STORE --publish CLIENT [--prefix P] [--port N]`);
    given[name] = words[i + 1];
  }
  if (!given.dir || !given.publish) throw new Error('s3store.mjs: --dir and --publish are needed');
  return given;
}

async function main() {
  if (!(process.env.NODE_OPTIONS ?? '').includes(kLegacyOpenssl))
    throw new Error(`s3store.mjs: run it with NODE_OPTIONS=${kLegacyOpenssl}`);
  const given = options(process.argv.slice(2));
  const store = await startStore({ dir: given.dir, port: Number(given.port) });
  const put = await publish(store, given.publish, given.prefix);
  process.stderr.write(`s3store: ${put} objects put into ${store.url}\n`);
  process.stdout.write(`${store.url}\n`);
  for (const signal of ['SIGINT', 'SIGTERM']) {
    process.on(signal, async () => {
      await store.close();
      process.exit(0);
    });
  }
}

if (process.argv[1] && fileURLToPath(import.meta.url) === path.resolve(process.argv[1])) {
  main().catch((error) => {
    process.stderr.write(`${error.stack ?? error}\n`);
    process.exit(1);
  });
}
