import { isolate } from '../i18n/translator.js';
import { flagUrl } from './flags.js';

// A flag image, or the upper-case code in a box of the same size when the set has no image for it.
export function Flag({ code, small = false }) {
  const cls = small ? 'flag small' : 'flag';
  if (code == null) return <span class={cls + ' empty'} aria-hidden="true" />;
  const url = flagUrl(code);
  if (url) return <img class={cls} src={url} alt="" aria-hidden="true" draggable={false} />;
  // The code stands in for the image, which is hidden from assistive technology too.
  return (
    <span class={cls + ' code'} aria-hidden="true">
      {isolate(String(code).toUpperCase())}
    </span>
  );
}
