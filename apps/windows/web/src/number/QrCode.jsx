import { useMemo } from 'preact/hooks';
import { accountQrPayload, qrSvgPath } from './number_tools.js';

export function QrCode({ t, number }) {
  const qr = useMemo(() => {
    try {
      return qrSvgPath(accountQrPayload(number));
    } catch {
      return null;
    }
  }, [number]);
  if (!qr) return null;
  return (
    <svg
      class="qr"
      viewBox={`0 0 ${qr.size} ${qr.size}`}
      role="img"
      aria-label={t('number.qr.label')}
      shape-rendering="crispEdges"
    >
      <rect width={qr.size} height={qr.size} fill="#fff" />
      <path d={qr.path} fill="#000" />
    </svg>
  );
}
