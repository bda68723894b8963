// A real MCP client against `zelto-key --mcp` that makes a list of tool
// calls one after the other and reports each result, failed ones included.
// Usage: node tool_calls.mjs <path of zelto-key> <calls file>. The calls file
// holds a JSON list of {"name", "arguments"}; an argument value "{set_id}"
// stands for the first set of the latest `build_set` that succeeded, and
// "{playlist:NAME}" for the id of the playlist named NAME in the latest
// `list_dj_playlists` that succeeded. Prints
// one JSON list of {"isError", "text"} in call order; exits 1 when the
// session itself fails.
import { readFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [program, callsFile] = process.argv.slice(2);

function withIds(args, setId, playlistIds) {
  const out = {};
  for (const [k, v] of Object.entries(args)) {
    if (v === "{set_id}") out[k] = setId;
    else if (typeof v === "string" && v.startsWith("{playlist:") && v.endsWith("}"))
      out[k] = playlistIds.get(v.slice(10, -1)) ?? "";
    else out[k] = v;
  }
  return out;
}

async function main() {
  const calls = JSON.parse(readFileSync(callsFile, "utf8"));
  const transport = new StdioClientTransport({ command: program, args: ["--mcp"], env: process.env, stderr: "inherit" });
  const client = new Client({ name: "zelto-tool-calls", version: "1.0.0" });
  await client.connect(transport);
  const results = [];
  let setId = "";
  let playlistIds = new Map();
  try {
    for (const call of calls) {
      const args = withIds(call.arguments, setId, playlistIds);
      const result = await client.callTool({ name: call.name, arguments: args }, undefined, { timeout: 300000 });
      const text = result.content && result.content[0] ? result.content[0].text : "";
      results.push({ isError: !!result.isError, text });
      if (call.name === "build_set" && !result.isError) {
        const built = JSON.parse(text);
        setId = built.sets && built.sets[0] ? built.sets[0].set_id : "";
      }
      if (call.name === "list_dj_playlists" && !result.isError) {
        playlistIds = new Map();
        for (const program of JSON.parse(text).programs || [])
          for (const p of program.playlists || []) playlistIds.set(p.name, p.playlist_id);
      }
    }
    console.log(JSON.stringify(results));
  } finally {
    await client.close();
  }
}

main().catch((e) => {
  console.error("tool calls failed: " + (e && e.message ? e.message : e));
  process.exit(1);
});
