// Starts a real `vesko listen` on a free loopback port with its own
// configuration and data directory, and talks to its API the way the
// command-line client does (the native client's Origin needs no CSRF token).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function yamlValue(v) {
  return typeof v === 'string' ? JSON.stringify(v) : String(v);
}

// A small YAML writer for nested objects of scalars and lists of scalars.
function toYAML(obj, indent = '') {
  let out = '';
  for (const [k, v] of Object.entries(obj)) {
    if (Array.isArray(v)) {
      out += `${indent}${k}:\n`;
      for (const item of v) {
        if (item && typeof item === 'object') {
          const lines = toYAML(item, indent + '    ').split('\n').filter(Boolean);
          out += `${indent}  - ${lines[0].trimStart()}\n`;
          for (const line of lines.slice(1)) out += `${line}\n`;
        } else {
          out += `${indent}  - ${yamlValue(item)}\n`;
        }
      }
    } else if (v && typeof v === 'object') {
      out += `${indent}${k}:\n${toYAML(v, indent + '  ')}`;
    } else {
      out += `${indent}${k}: ${yamlValue(v)}\n`;
    }
  }
  return out;
}

function merge(a, b) {
  const out = { ...a };
  for (const [k, v] of Object.entries(b)) {
    out[k] = v && typeof v === 'object' && !Array.isArray(v) && a[k] && typeof a[k] === 'object' ? merge(a[k], v) : v;
  }
  return out;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class VeskoServer {
  // `webConfig`: settings of the web-managed file config.web.yml in the
  // data directory, the layer the settings page edits (config.yml settings
  // are locked there).
  constructor(bin, { basePath = '/', config = {}, webConfig = null, name = 'server' } = {}) {
    this.bin = bin;
    this.basePath = basePath;
    this.extraConfig = config;
    this.webConfig = webConfig;
    this.name = name;
    this.log = '';
  }

  async start() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), `vesko-web-${this.name}-`));
    this.dataDir = path.join(this.dir, 'data');
    this.filesDir = path.join(this.dir, 'files');
    fs.mkdirSync(this.dataDir);
    fs.mkdirSync(this.filesDir);
    this.port = await freePort();
    this.origin = `http://127.0.0.1:${this.port}`;
    this.url = `${this.origin}${this.basePath}`;
    const cfg = merge({
      app: { directory: this.dataDir, search_url: 'https://ws.test/?q={query}', log_level: 'warning' },
      server: { address: `127.0.0.1:${this.port}`, base_url: this.url },
    }, typeof this.extraConfig === 'function' ? this.extraConfig(this) : this.extraConfig);
    this.configPath = path.join(this.dir, 'config.yml');
    this.configText = toYAML(cfg);
    if (this.webConfig) fs.writeFileSync(path.join(this.dataDir, 'config.web.yml'), toYAML(this.webConfig));
    try {
      return await this.launch();
    } catch (err) {
      await this.stop();
      throw err;
    }
  }

  // Stops the program and starts it again on the same port and data.
  async restart() {
    await this.stop({ keep: true });
    return this.launch();
  }

  async launch() {
    // Written at every start: a stand-in program may have edited it.
    fs.writeFileSync(this.configPath, this.configText);
    this.proc = spawn(this.bin, ['listen', '--config', this.configPath], {
      cwd: this.dir,
      env: { ...process.env, VESKO_DATA_DIR: this.dataDir },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const keep = (chunk) => {
      this.log += chunk.toString();
      if (this.log.length > 200000) this.log = this.log.slice(-100000);
    };
    this.proc.stdout.on('data', keep);
    this.proc.stderr.on('data', keep);
    this.exited = new Promise((resolve) => this.proc.on('exit', resolve));
    // A sanitizer build on a busy machine can take many seconds to start.
    const deadline = Date.now() + 60000;
    while (Date.now() < deadline) {
      if (this.proc.exitCode !== null) throw new Error(`vesko listen exited early:\n${this.log}`);
      try {
        const res = await fetch(`${this.origin}/health`);
        if (res.ok) return this;
      } catch {
        /* not listening yet */
      }
      await sleep(50);
    }
    throw new Error(`vesko listen did not answer /health:\n${this.log}`);
  }

  async stop({ keep = false } = {}) {
    if (this.proc && this.proc.exitCode === null) {
      this.proc.kill('SIGTERM');
      const timer = setTimeout(() => this.proc.kill('SIGKILL'), 10000);
      await this.exited;
      clearTimeout(timer);
    }
    if (!keep && this.dir) fs.rmSync(this.dir, { recursive: true, force: true });
  }

  // An API call below the base path, as a native client.
  async api(route, { method, json, form, headers = {}, token } = {}) {
    const h = { Origin: 'vesko://', ...headers };
    if (token) h['X-Access-Token'] = token;
    let body;
    if (json !== undefined) {
      h['Content-Type'] = 'application/json';
      body = JSON.stringify(json);
    } else if (form) {
      h['Content-Type'] = 'application/x-www-form-urlencoded';
      body = new URLSearchParams(form).toString();
    }
    const base = this.basePath.replace(/\/$/, '');
    const res = await fetch(`${this.origin}${base}${route}`, { method: method ?? (body ? 'POST' : 'GET'), headers: h, body });
    const text = await res.text();
    if (!res.ok) throw new Error(`${method ?? 'GET'} ${route}: ${res.status} ${text}`);
    try {
      return text ? JSON.parse(text) : null;
    } catch {
      return text;
    }
  }

  addPage(doc, opts = {}) {
    return this.api('/api/add', { json: doc, ...opts });
  }

  // Waits until a JSON search for `q` finds `count` documents.
  async waitForSearch(q, count = 1, opts = {}) {
    const deadline = Date.now() + 60000;
    while (Date.now() < deadline) {
      const res = await this.api(`/search?format=json&q=${encodeURIComponent(q)}`, opts);
      if (res.total >= count) return res;
      await sleep(50);
    }
    throw new Error(`search for ${q} never found ${count} documents`);
  }

  // Runs SQL on the server's database (it allows a second writer).
  sql(statement) {
    const db = path.join(this.dataDir, 'db.sqlite3');
    const res = spawnSync('sqlite3', ['-cmd', '.timeout 5000', db, statement], { encoding: 'utf8' });
    if (res.status !== 0) throw new Error(`sqlite3 failed: ${res.stderr}`);
    return res.stdout;
  }

  // Adds an administrator with a known API token straight into the
  // database (a new data directory has no account yet); the API then
  // creates every other account.
  addAdminToken(username = 'admin') {
    const token = 'ABCDEFGHIJKLMNOPQRSTUVWXY2';
    this.sql(`INSERT INTO users (created_at, updated_at, username, password, token, is_admin, revision) ` +
      `VALUES ('2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '${username}', '', '${token}', 1, 1);`);
    return token;
  }
}
