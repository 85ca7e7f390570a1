// Serves dist/ the way the desktop program does: the content-security policy of the application context on every
// HTML document, with the hashes of the document's inline scripts added to script-src.
import { createHash } from 'node:crypto';
import { readFileSync, existsSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = fileURLToPath(new URL('.', import.meta.url));
export const kWebRoot = resolve(here, '../../..');
export const kDist = join(kWebRoot, 'dist');
export const kAppContext = resolve(kWebRoot, '../app_context.json');

const kTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
};

export function inlineScriptHashes(html) {
  const hashes = [];
  const re = /<script\b([^>]*)>([\s\S]*?)<\/script>/gi;
  for (const m of html.matchAll(re)) {
    if (/\bsrc\s*=/.test(m[1])) continue;
    hashes.push("'sha256-" + createHash('sha256').update(m[2], 'utf8').digest('base64') + "'");
  }
  return hashes;
}

export function policyFor(html, contextPath = kAppContext) {
  const csp = JSON.parse(readFileSync(contextPath, 'utf8')).security.csp;
  const extra = inlineScriptHashes(html);
  return Object.entries(csp)
    .map(([directive, sources]) => {
      const all = directive === 'script-src' ? [...sources, ...extra] : sources;
      return [directive, ...all].join(' ');
    })
    .join('; ');
}

export function startStaticServer({ root = kDist, port = 0 } = {}) {
  const server = createServer((req, res) => {
    let path;
    try {
      path = decodeURIComponent(new URL(req.url, 'http://localhost').pathname);
    } catch {
      res.writeHead(400).end();
      return;
    }
    if (path === '/') path = '/index.html';
    const file = normalize(join(root, path));
    if (!file.startsWith(root + sep) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
      return;
    }
    const body = readFileSync(file);
    const type = kTypes[extname(file)] ?? 'application/octet-stream';
    const headers = { 'Content-Type': type, 'Cache-Control': 'no-store' };
    if (extname(file) === '.html') headers['Content-Security-Policy'] = policyFor(body.toString('utf8'));
    res.writeHead(200, headers).end(body);
  });
  return new Promise((ok) => {
    server.listen(port, '127.0.0.1', () => ok({ server, url: `http://127.0.0.1:${server.address().port}` }));
  });
}
