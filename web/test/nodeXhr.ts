// XMLHttpRequest for page tests under Node, over Node's fetch: the PUTs reach the stand-in
// platform as the web view's would. Upload progress is reported once the body is handed over
// (so a test can abort a request whose answer the stand-in holds back) and again at the end.

type Listener = ((event: { lengthComputable: boolean; loaded: number; total: number }) => void) | null;

export class NodeXhr {
  static sent: { method: string; url: string; headers: Record<string, string>; bytes: number }[] = [];

  status = 0;
  statusText = '';
  responseText = '';
  readonly upload: { onprogress: Listener } = { onprogress: null };
  onload: (() => void) | null = null;
  onerror: (() => void) | null = null;
  onabort: (() => void) | null = null;
  #method = 'GET';
  #url = '';
  #headers: Record<string, string> = {};
  #answer: Response | null = null;
  #abort = new AbortController();

  open(method: string, url: string): void {
    this.#method = method;
    this.#url = url;
  }

  setRequestHeader(name: string, value: string): void {
    this.#headers[name] = value;
  }

  getResponseHeader(name: string): string | null {
    return this.#answer?.headers.get(name) ?? null;
  }

  abort(): void {
    this.#abort.abort();
  }

  send(body: Blob | ArrayBuffer | Uint8Array | null): void {
    void this.#run(body);
  }

  async #run(body: Blob | ArrayBuffer | Uint8Array | null): Promise<void> {
    try {
      const bytes = body instanceof Blob ? new Uint8Array(await body.arrayBuffer()) : body;
      const total = bytes ? bytes.byteLength : 0;
      NodeXhr.sent.push({ method: this.#method, url: this.#url, headers: { ...this.#headers }, bytes: total });
      const answer = fetch(this.#url, {
        method: this.#method,
        headers: this.#headers,
        body: bytes as BodyInit | null,
        signal: this.#abort.signal,
      });
      this.upload.onprogress?.({ lengthComputable: true, loaded: total, total });
      const res = await answer;
      this.#answer = res;
      this.status = res.status;
      this.statusText = res.statusText;
      this.responseText = await res.text();
      this.onload?.();
    } catch {
      if (this.#abort.signal.aborted) this.onabort?.();
      else this.onerror?.();
    }
  }
}
