// The API client: every URL is the base path followed by /api/…, requests
// carry cookies, the CSRF token of the latest answer goes back on every
// request that is not a GET, and a 403 leads to the sign-in page.

// The server rewrites the build's placeholder base to its own path prefix,
// so this is "/" at the root and "/prefix/" below a base path.
const assetBase = import.meta.env.BASE_URL;
export const basePath = assetBase.endsWith('/') ? assetBase.slice(0, -1) : assetBase;

export interface SearchCapabilities {
  fields?: { name: string; label: string }[];
  facets?: { name: string; label: string; queryField: string; kind: string; valueSet?: string; defaultSize?: number }[];
  valueSets?: Record<string, { value: string; label?: string; facetBucket?: string }[]>;
}

export interface ClientConfig {
  version?: string;
  baseUrl: string;
  basePath: string;
  wsUrl: string;
  title: string;
  subtitle: string;
  colorScheme: string;
  searchUrl: string;
  openResultsOnNewTab: boolean;
  showSuggestions: boolean;
  hotkeys: Record<string, string>;
  authMode: 'user' | 'token' | 'none';
  authenticated: boolean;
  public: boolean;
  canWrite: boolean;
  canConfigure: boolean;
  historyEnabled: boolean;
  username?: string;
  userId?: number;
  semanticEnabled: boolean;
  oauthProviders?: string[];
  oauthOnly?: boolean;
  disablePreviews?: boolean;
  search?: SearchCapabilities;
}

export class APIError extends Error {
  constructor(readonly status: number, message: string) {
    super(message);
  }
}

let csrfToken = '';
let config: ClientConfig | null = null;

export function routeURL(route: string): string {
  return basePath + route;
}

export function apiURL(path: string, params?: Record<string, string | number | undefined>): string {
  let url = `${basePath}/api${path}`;
  if (params) {
    const q = new URLSearchParams();
    for (const [k, v] of Object.entries(params)) if (v !== undefined) q.set(k, String(v));
    const s = q.toString();
    if (s) url += `?${s}`;
  }
  return url;
}

// The current route, query and fragment, below the base path.
export function currentRoute(): string {
  let path = location.pathname;
  if (basePath && path.startsWith(basePath)) path = path.slice(basePath.length);
  if (!path.startsWith('/')) path = '/' + path;
  return path + location.search + location.hash;
}

// Where to go after signing in: only the application's own routes below the
// base path; anything else (other hosts, //host, schemes, the API) returns
// to the search page.
export function safeReturnTo(value: string | null): string {
  const fallback = routeURL('/');
  if (!value) return fallback;
  if (!value.startsWith('/') || value.startsWith('//') || value.includes('\\')) return fallback;
  let resolved: URL;
  try {
    resolved = new URL(value, location.origin);
  } catch {
    return fallback;
  }
  if (resolved.origin !== location.origin) return fallback;
  let path = resolved.pathname;
  if (basePath) {
    // A path already under the base path or a route relative to it.
    if (path === basePath || path.startsWith(basePath + '/')) path = path.slice(basePath.length) || '/';
  }
  if (path.startsWith('/api') || path === '/auth' || path.startsWith('/_app/') || path.startsWith('/static/')) {
    return fallback;
  }
  return routeURL(path) + resolved.search + resolved.hash;
}

export function signInURL(reason: string): string {
  const q = new URLSearchParams({ reason, return_to: currentRoute() });
  return `${routeURL('/auth')}?${q.toString()}`;
}

function goSignIn(reason: string): void {
  if (currentRoute().startsWith('/auth')) return;
  location.assign(signInURL(reason));
}

export interface RequestOptions {
  method?: string;
  json?: unknown;
  form?: Record<string, string>;
  // Handle 403 answers here instead of going to the sign-in page.
  own403?: boolean;
  keepalive?: boolean;
}

export async function request(url: string, opts: RequestOptions = {}): Promise<Response> {
  const method = opts.method ?? (opts.json !== undefined || opts.form ? 'POST' : 'GET');
  const headers: Record<string, string> = {};
  let body: BodyInit | undefined;
  if (opts.json !== undefined) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(opts.json);
  } else if (opts.form) {
    headers['Content-Type'] = 'application/x-www-form-urlencoded';
    body = new URLSearchParams(opts.form).toString();
  }
  if (method !== 'GET' && csrfToken) headers['X-CSRF-Token'] = csrfToken;
  const res = await fetch(url, {
    method,
    headers,
    body,
    credentials: 'same-origin',
    keepalive: opts.keepalive,
  });
  const token = res.headers.get('X-CSRF-Token');
  if (token) csrfToken = token;
  if (res.status === 403 && !opts.own403) {
    goSignIn(config?.authMode === 'token' ? 'invalid_token' : 'auth_required');
  }
  return res;
}

async function failure(res: Response): Promise<APIError> {
  let text = '';
  try {
    text = (await res.text()).trim();
  } catch {
    /* the status alone then */
  }
  try {
    const j = JSON.parse(text);
    if (j && typeof j.error === 'string') text = j.error;
  } catch {
    /* plain text */
  }
  return new APIError(res.status, text || `${res.status} ${res.statusText}`);
}

export async function getJSON<T>(path: string, params?: Record<string, string | number | undefined>, opts: RequestOptions = {}): Promise<T> {
  const res = await request(apiURL(path, params), opts);
  if (!res.ok) throw await failure(res);
  return (await res.json()) as T;
}

export async function postJSON<T>(path: string, json: unknown, opts: RequestOptions = {}): Promise<T | null> {
  const res = await request(apiURL(path), { ...opts, json });
  if (!res.ok) throw await failure(res);
  const text = await res.text();
  return text.trim() ? (JSON.parse(text) as T) : null;
}

export async function postForm(path: string, form: Record<string, string>, opts: RequestOptions = {}): Promise<void> {
  const res = await request(apiURL(path), { ...opts, form });
  if (!res.ok) throw await failure(res);
}

// The configuration is fetched once and kept until the next sign-in or
// sign-out; null when the server refused (the browser is then on its way
// to the sign-in page).
export async function loadConfig(force = false): Promise<ClientConfig | null> {
  if (config && !force) return config;
  const res = await request(apiURL('/config'), { own403: true });
  if (res.status === 403) {
    goSignIn('auth_required');
    return null;
  }
  if (!res.ok) throw await failure(res);
  config = (await res.json()) as ClientConfig;
  return config;
}

export function getConfig(): ClientConfig {
  if (!config) throw new Error('configuration not loaded');
  return config;
}

export function forgetConfig(): void {
  config = null;
}

export async function logout(): Promise<void> {
  await request(apiURL('/logout'), { method: 'POST', own403: true });
  forgetConfig();
}

// The favicon of a result, stored by the server under its key.
export function faviconURL(key: string): string {
  return apiURL('/favicon', { key });
}

// The same template replacement as the server's web-search shortcut.
export function webSearchURL(template: string, text: string): string {
  // encodeURIComponent keeps exactly the letters, digits and -_.!~*'() the
  // server keeps.
  const encoded = encodeURIComponent(text);
  return template.replace('{query}', () => encoded);
}
