// Radio stations as the page shows and saves them. Sign-in details are sent
// once and never shown again, also when they were typed into the address.
import type { PresetReq } from './api';

// The address without a user and password in it (http://user:pass@host/ →
// http://host/). The authority ends at the first "/", "?" or "#", so an "@"
// later in the path or query is left alone.
export function shownURL(url: string): string {
  return url.replace(/^([a-z][a-z0-9+.-]*:\/\/)[^/?#]*@/i, '$1');
}

// The request for a form's contents. The node never shows stored
// credentials back, so an edit sends a sign-in only when one is chosen and
// typed again; saving with "None" stores the station without one. An address
// left as shown keeps the user and password it had (storedURL).
export function presetRequest(
  id: string | undefined,
  f: { name: string; url: string; scheme: string; user: string; pass: string; token: string },
  storedURL = '',
): PresetReq {
  const url = f.url.trim();
  const req: PresetReq = { name: f.name.trim(), url: storedURL && url === shownURL(storedURL) ? storedURL : url };
  if (id) req.id = id;
  if (f.scheme === 'basic') req.auth = { scheme: 'basic', user: f.user, pass: f.pass };
  else if (f.scheme === 'bearer') req.auth = { scheme: 'bearer', token: f.token };
  return req;
}
