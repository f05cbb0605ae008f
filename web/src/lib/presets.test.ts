import { describe, expect, it } from 'vitest';
import { presetRequest, shownURL } from './presets';

describe('station addresses', () => {
  it.each([
    ['http://user:secret@radio.example:8000/live', 'http://radio.example:8000/live'],
    ['HTTPS://u:p@ss@host/a', 'HTTPS://host/a'],
    ['https://host/stream?mail=a@b', 'https://host/stream?mail=a@b'],
    ['https://host/path/a@b', 'https://host/path/a@b'],
    ['http://host', 'http://host'],
  ])('%s is shown as %s', (url, shown) => {
    expect(shownURL(url)).toBe(shown);
  });

  const form = { name: ' Jazz ', url: 'http://host/live', scheme: '', user: '', pass: '', token: '' };
  it('keeps the stored sign-in of an address saved as shown, and takes a changed one as typed', () => {
    expect(presetRequest('id1', form, 'http://u:p@host/live')).toEqual({ id: 'id1', name: 'Jazz', url: 'http://u:p@host/live' });
    expect(presetRequest('id1', { ...form, url: 'http://other/live' }, 'http://u:p@host/live').url).toBe('http://other/live');
    expect(presetRequest(undefined, { ...form, scheme: 'bearer', token: 't' })).toEqual({
      name: 'Jazz',
      url: 'http://host/live',
      auth: { scheme: 'bearer', token: 't' },
    });
  });
});
