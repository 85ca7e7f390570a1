import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { kDist, startStaticServer } from './static_server.mjs';

// One static server for every browser test file; dist/ must have been built (scripts/web.sh does it).
export default async function setup({ provide }) {
  if (!existsSync(join(kDist, 'index.html'))) throw new Error('dist/ is not built: run scripts/web.sh first');
  const { server, url } = await startStaticServer();
  provide('baseUrl', url);
  return () => new Promise((ok) => server.close(ok));
}
