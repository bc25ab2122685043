// Connects to a server's /mcp endpoint with the reference client over its
// Streamable HTTP transport, lists the tools, and pages through a search,
// checking every structured result against the tool's output schema.
//
//   node client.mjs <endpoint URL> <query> <expected number of hits>
//
// Everything is reported on standard output; the exit status is 0 only
// when every check passed.
import Ajv from "ajv";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [endpoint, query = "espresso", expectedText = "25"] = process.argv.slice(2);
const expected = Number(expectedText);

function check(ok, message) {
  if (!ok) throw new Error(message);
}

async function main() {
  const client = new Client({ name: "vesko-mcp-client-test", version: "1.0.0" });
  const transport = new StreamableHTTPClientTransport(new URL(endpoint));
  await client.connect(transport);
  try {
    const server = client.getServerVersion();
    check(server && server.name === "vesko", `server name ${JSON.stringify(server)}`);
    check(client.getServerCapabilities()?.tools !== undefined, "no tools capability");
    check(transport.sessionId === undefined, `unexpected session ${transport.sessionId}`);

    const { tools } = await client.listTools();
    const names = tools.map((t) => t.name);
    check(JSON.stringify(names) === JSON.stringify(["search", "get_facets", "get_preview", "get_history"]),
          `tools ${JSON.stringify(names)}`);
    const search = tools.find((t) => t.name === "search");
    const validate = new Ajv({ allErrors: true }).compile(search.outputSchema);

    const seen = new Set();
    const pages = [];
    let args = { query, limit: 10 };
    for (let page = 0; page < 20; page++) {
      const result = await client.callTool({ name: "search", arguments: args });
      check(!result.isError, "search answered with an error result");
      check(result.content.length === 1 && result.content[0].type === "text", "one text block expected");
      const text = result.content[0].text;
      check(text.startsWith("SECURITY NOTICE: "), "text block lacks the security notice");
      const structured = result.structuredContent;
      check(validate(structured), `output schema: ${JSON.stringify(validate.errors)}`);
      const tail = JSON.parse(text.slice(text.indexOf("\n{") + 1));
      check(JSON.stringify(tail) === JSON.stringify(structured), "text block JSON differs from structuredContent");
      for (const record of structured.untrusted_content) {
        const url = record.fields.url;
        check(!seen.has(url), `duplicate ${url}`);
        seen.add(url);
      }
      pages.push(structured.untrusted_content.length);
      const next = structured.trusted.next_page_key;
      if (next === undefined) break;
      args = { ...args, page_key: next };
    }
    check(seen.size === expected, `saw ${seen.size} results, expected ${expected}`);
    console.log(`OK pages=${pages.join(",")} results=${seen.size}`);
  } finally {
    await client.close();
  }
}

main().catch((err) => {
  console.log(`FAIL ${err && err.stack ? err.stack : err}`);
  process.exit(1);
});
