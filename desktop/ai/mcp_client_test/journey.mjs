// A DJ's road through an AI client, on the real programs: the npm MCP
// client starts `zelto-key --mcp`, analyses a folder, builds a set from it
// and exports that set as an M3U8 playlist and as a Serato crate.
// Usage: node journey.mjs <path of zelto-key> <music folder> <export folder>.
// Prints one JSON object with the three tools' replies (parsed); exits 1
// with the failing tool's text when a call fails.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [program, folder, destination] = process.argv.slice(2);

async function call(client, name, args) {
  // Analysis of real audio can take a while on a busy machine.
  const result = await client.callTool({ name, arguments: args }, undefined, { timeout: 600000 });
  const text = result.content && result.content[0] ? result.content[0].text : "";
  if (result.isError) throw new Error(name + " failed: " + text);
  return JSON.parse(text);
}

async function main() {
  const transport = new StdioClientTransport({ command: program, args: ["--mcp"], env: process.env, stderr: "inherit" });
  const client = new Client({ name: "zelto-journey-client", version: "1.0.0" });
  await client.connect(transport);
  try {
    const analysis = await call(client, "analyze_folder", { path: folder });
    const built = await call(client, "build_set", { path: folder, mode: "full" });
    const setId = built.sets && built.sets[0] ? built.sets[0].set_id : "";
    const m3u = await call(client, "export_set", { set_id: setId, format: "m3u", name: "Journey", destination });
    const serato = await call(client, "export_set", { set_id: setId, format: "serato", name: "Journey" });
    console.log(JSON.stringify({ analysis, built, m3u, serato }));
  } finally {
    await client.close();
  }
}

main().catch((e) => {
  console.error("journey failed: " + (e && e.message ? e.message : e));
  process.exit(1);
});
