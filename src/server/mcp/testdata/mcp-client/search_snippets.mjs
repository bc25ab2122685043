// Connects to a server's /mcp endpoint with the reference client over its
// Streamable HTTP transport and searches: the hit must carry a short
// snippet with the words around the match, and not the whole stored text
// unless the text field is asked for.
//
//   node search_snippets.mjs <endpoint URL> <query> <expected URL> <snippet words>
//
// Everything is reported on standard output; the exit status is 0 only
// when every check passed.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [endpoint, query, expectedURL, words] = process.argv.slice(2);

function check(ok, message) {
  if (!ok) throw new Error(message);
}

async function search(client, args) {
  const result = await client.callTool({ name: "search", arguments: args });
  check(!result.isError, `search answered with an error result: ${JSON.stringify(result)}`);
  const records = result.structuredContent.untrusted_content;
  check(records.length === 1, `one hit expected: ${JSON.stringify(records)}`);
  const fields = records[0].fields;
  check(fields.url === expectedURL, `hit ${fields.url}`);
  return fields;
}

async function main() {
  const client = new Client({ name: "vesko-mcp-snippet-test", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(endpoint)));
  try {
    const plain = await search(client, { query });
    check(typeof plain.snippet === "string" && plain.snippet.includes(words), `snippet ${JSON.stringify(plain)}`);
    check(plain.text === undefined, `text without asking: ${JSON.stringify(plain)}`);

    const full = await search(client, { query, fields: ["text"] });
    check(typeof full.text === "string" && full.text.length > plain.snippet.length,
          `full text ${JSON.stringify(full)}`);
    check(full.snippet === undefined, `snippet beside the text: ${JSON.stringify(full)}`);
    console.log(`OK snippet=${plain.snippet.length} text=${full.text.length}`);
  } finally {
    await client.close();
  }
}

main().catch((err) => {
  console.log(`FAIL ${err && err.stack ? err.stack : err}`);
  process.exit(1);
});
