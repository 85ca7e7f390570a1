// The 4:3 flag set, keyed by file name (region codes in lower case and the set's longer names).
const files = import.meta.glob('/node_modules/flag-icons/flags/4x3/*.svg', {
  eager: true,
  query: '?url',
  import: 'default',
});

export const kFlags = {};
for (const [path, url] of Object.entries(files)) {
  kFlags[path.slice(path.lastIndexOf('/') + 1, -'.svg'.length)] = url;
}

export function flagUrl(code) {
  const k = String(code).toLowerCase();
  return Object.prototype.hasOwnProperty.call(kFlags, k) ? kFlags[k] : null;
}
