// The search WebSocket: one query record per message, at most one message
// in flight, only the newest unsent query kept waiting, and a new socket one
// second after the old one closed.

export interface SearchQuery {
  text: string;
  highlight: 'HTML';
  limit?: number;
  page_key?: string;
  facets?: boolean;
  semantic_enabled?: boolean;
  semantic_threshold?: number;
}

export interface Doc {
  id?: string;
  url: string;
  domain?: string;
  title?: string;
  text?: string;
  favicon?: string;
  favicon_key?: string;
  score?: number;
  added?: number;
  updated?: number;
  type?: number;
  language?: string;
  label?: string;
  add_count?: number;
  user_id?: number;
  metadata?: Record<string, unknown> | null;
}

export interface HistoryHit {
  url: string;
  title: string;
  count: number;
  pinned: boolean;
  text?: string;
  id?: string;
  domain?: string;
  added?: number;
  updated?: number;
  add_count?: number;
}

export interface SearchResults {
  error?: string;
  total: number;
  query: SearchQuery & Record<string, unknown>;
  documents: Doc[];
  history: HistoryHit[];
  search_duration: string;
  query_suggestion: string;
  page_key: string;
}

export const reconnectDelayMs = 1000;

export class SearchSocket {
  private ws: WebSocket | null = null;
  private inFlight: SearchQuery | null = null;
  private waiting: SearchQuery | null = null;
  private reconnectTimer: number | undefined;
  private closed = false;

  constructor(
    private readonly url: string,
    private readonly onResults: (query: SearchQuery, results: SearchResults) => void,
    private readonly onState: (connected: boolean) => void = () => {},
  ) {
    this.connect();
  }

  // Queues `query`, replacing any query not yet sent.
  send(query: SearchQuery): void {
    this.waiting = query;
    this.flush();
  }

  close(): void {
    this.closed = true;
    window.clearTimeout(this.reconnectTimer);
    this.ws?.close(1000);
    this.ws = null;
  }

  private connect(): void {
    if (this.closed) return;
    const ws = new WebSocket(this.url);
    this.ws = ws;
    ws.onopen = () => {
      this.onState(true);
      this.flush();
    };
    ws.onmessage = (ev: MessageEvent) => {
      const query = this.inFlight;
      this.inFlight = null;
      let results: SearchResults | null = null;
      try {
        results = JSON.parse(String(ev.data)) as SearchResults;
      } catch {
        results = null;
      }
      if (query && results) this.onResults(query, results);
      this.flush();
    };
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.ws = null;
      // A query lost with the socket is asked again unless a newer one waits.
      if (this.inFlight && !this.waiting) this.waiting = this.inFlight;
      this.inFlight = null;
      this.onState(false);
      if (!this.closed) this.reconnectTimer = window.setTimeout(() => this.connect(), reconnectDelayMs);
    };
  }

  private flush(): void {
    const ws = this.ws;
    if (!ws || ws.readyState !== WebSocket.OPEN || this.inFlight || !this.waiting) return;
    this.inFlight = this.waiting;
    this.waiting = null;
    ws.send(JSON.stringify(this.inFlight));
  }
}

// The socket address: the page's own host and the path of the configured
// WebSocket URL, over wss when the page came over https.
export function socketURL(wsUrl: string, basePath: string): string {
  let path = `${basePath}/search`;
  if (wsUrl) {
    try {
      path = new URL(wsUrl).pathname || path;
    } catch {
      /* the default path */
    }
  }
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}${path}`;
}
