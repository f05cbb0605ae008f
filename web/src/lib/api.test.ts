import { describe, expect, it } from 'vitest';
import { ApiError, errorText, makeApi, nodePath, request } from './api';

function fakeFetch(status: number, body: string) {
  const calls: { url: string; init?: RequestInit }[] = [];
  const f = async (url: string, init?: RequestInit) => {
    calls.push({ url, init });
    return new Response(body || null, { status });
  };
  return { f, calls };
}

describe('errors from the node', () => {
  it.each([
    [503, '{"error":"not_synced","hint":"clock not synced yet — retry shortly"}', 'Clock not synced yet — retry shortly.'],
    [409, '{"error":"not_playing"}', 'Nothing is playing in this group.'],
    [409, '{"error":"busy","hint":"sink: tone already playing"}', 'Sink: tone already playing.'],
    [400, '{"error":"something_new","hint":"the node explains"}', 'The node explains.'],
    [418, '{"error":"something_new"}', 'The node answered 418.'],
    [502, '<html>bad gateway</html>', 'The node answered 502.'],
    [501, '', 'This node does not offer that yet.'],
    [502, '{"error":"unreachable"}', 'That room cannot be reached right now.'],
  ])('%s %s reads "%s"', async (status, body, text) => {
    const { f } = fakeFetch(status, body);
    const err = await request(f, 'POST', '/api/pause').catch((e) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect(errorText(err)).toBe(text);
  });

  it('a failed connection reads as no connection', async () => {
    const err = await request(() => Promise.reject(new TypeError('fetch failed')), 'GET', '/api/status').catch((e) => e);
    expect((err as ApiError).code).toBe('network');
    expect(errorText(err)).toBe('No connection to the node.');
  });
});

describe('requests', () => {
  it('send JSON with its content type, address the node, and read empty answers', async () => {
    const { f, calls } = fakeFetch(204, '');
    const api = makeApi(f);
    await expect(api.follow('b'.repeat(32), 'a'.repeat(32))).resolves.toBeUndefined();
    expect(calls[0].url).toBe(`/api/${'b'.repeat(32)}/follow`);
    expect(calls[0].init?.method).toBe('POST');
    expect((calls[0].init?.headers as Record<string, string>)['Content-Type']).toBe('application/json');
    expect(JSON.parse(calls[0].init?.body as string)).toEqual({ target: 'a'.repeat(32) });
    await api.pause('');
    expect(calls[1].url).toBe('/api/pause');
    expect(calls[1].init?.body).toBeUndefined();
  });

  it('search escapes the query and asks for a bounded page', async () => {
    const { f, calls } = fakeFetch(200, '[]');
    await makeApi(f).media('', 'AC/DC & co', undefined);
    expect(calls[0].url).toBe('/api/media?q=AC%2FDC%20%26%20co&limit=500');
    expect(nodePath('x', '/cover?uri=1')).toBe('/api/x/cover?uri=1');
  });

  it('go straight to the node serving the page once it is known, and through it to others', async () => {
    const { f, calls } = fakeFetch(204, '');
    let self = '';
    const api = makeApi(f, () => self);
    await api.pause('a'.repeat(32));
    self = 'a'.repeat(32);
    await api.pause('a'.repeat(32));
    await api.patchNode('b'.repeat(32), { volume: 0.5 });
    expect(calls.map((c) => c.url)).toEqual([`/api/${'a'.repeat(32)}/pause`, '/api/pause', `/api/${'b'.repeat(32)}/node`]);
  });
});
