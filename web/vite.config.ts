import { createHash } from 'node:crypto';
import { defineConfig, type Plugin } from 'vite';

// The server rewrites this text in every .html, .js and .css file to the path
// prefix of its base URL ("" at the root), so one build serves any base path.
const basePlaceholder = '/magic-string-that-we-replace-runtime-in-the-app';

// The shell is served under "script-src 'strict-dynamic' 'nonce-…'": the server
// adds the nonce to every literal "<script>" tag, so the entry module must be
// loaded by an inline script (a dynamic import inherits its trust) rather than
// by <script src>, and nothing may be preloaded as a script without a nonce.
function nonceFriendlyShell(): Plugin {
  return {
    name: 'vesko-nonce-shell',
    enforce: 'post',
    transformIndexHtml: {
      order: 'post',
      handler(html) {
        const entries: string[] = [];
        let out = html.replace(/<script type="module"[^>]*\ssrc="([^"]+)"[^>]*><\/script>\s*/g, (_m, src: string) => {
          entries.push(src);
          return '';
        });
        out = out.replace(/<link rel="modulepreload"[^>]*>\s*/g, '');
        if (entries.length !== 1) throw new Error(`expected one entry module, found ${entries.length}`);
        const boot = `<script>import(${JSON.stringify(entries[0])}).catch(function(e){` +
          `document.body.textContent='The application failed to load: '+e;});</script>`;
        return out.replace('</body>', `${boot}\n</body>`);
      },
    },
  };
}

// _app/version.json names the build: a digest of every emitted file, so an
// unchanged source tree gives the same version.
function versionFile(): Plugin {
  return {
    name: 'vesko-version-file',
    enforce: 'post',
    generateBundle(_options, bundle) {
      const hash = createHash('sha256');
      for (const name of Object.keys(bundle).sort()) {
        const item = bundle[name];
        hash.update(name);
        hash.update(item.type === 'chunk' ? item.code : item.source);
      }
      this.emitFile({
        type: 'asset',
        fileName: '_app/version.json',
        source: JSON.stringify({ version: hash.digest('hex').slice(0, 16) }) + '\n',
      });
    },
  };
}

export default defineConfig({
  base: basePlaceholder + '/',
  publicDir: 'public',
  plugins: [nonceFriendlyShell(), versionFile()],
  build: {
    assetsDir: '_app/immutable',
    modulePreload: false,
    cssCodeSplit: false,
    target: 'es2020',
    sourcemap: false,
    reportCompressedSize: false,
    chunkSizeWarningLimit: 2000,
    rollupOptions: {
      output: {
        // One entry module: no lazily loaded chunks that would need preloads.
        inlineDynamicImports: true,
        entryFileNames: '_app/immutable/[name]-[hash].js',
        chunkFileNames: '_app/immutable/[name]-[hash].js',
        assetFileNames: '_app/immutable/[name]-[hash][extname]',
      },
    },
  },
});
