// A real MCP client against `zelto-key --mcp`: lists the tools and calls the
// status tool. Usage: node mcp_client.mjs <path of zelto-key>. Exits 0 when
// every check holds; prints what failed otherwise.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const program = process.argv[2];
const expectedTools = ["zelto_status", "analyze_folder", "list_dj_playlists", "read_dj_playlist", "build_set", "export_set"];

function check(condition, what) {
  if (!condition) throw new Error(what);
}

async function main() {
  const transport = new StdioClientTransport({ command: program, args: ["--mcp"], env: process.env, stderr: "inherit" });
  const client = new Client({ name: "zelto-test-client", version: "1.0.0" });
  await client.connect(transport);
  try {
    const info = client.getServerVersion();
    check(info && info.name === "zelto-key", "server name: " + JSON.stringify(info));

    const listed = await client.listTools();
    const names = listed.tools.map((t) => t.name);
    check(JSON.stringify(names) === JSON.stringify(expectedTools), "tools: " + JSON.stringify(names));

    const result = await client.callTool({ name: "zelto_status", arguments: {} });
    check(!result.isError, "status failed: " + JSON.stringify(result));
    check(result.content.length === 1 && result.content[0].type === "text", "content: " + JSON.stringify(result.content));
    const status = JSON.parse(result.content[0].text);
    check(status.connected === true && status.app === "Zelto Key", "status: " + result.content[0].text);
    check(status.say === `Conectado a Zelto Key, versión ${status.version}. ¿Qué tipo de set haremos? ¿Tienes algo en mente?`,
          "say: " + status.say);

    const unknown = await client.callTool({ name: "zelto_status", arguments: { extra: [1, 2] } });
    check(!unknown.isError, "status with arguments failed");
    console.log("ok " + status.version);
  } finally {
    await client.close();
  }
}

main().catch((e) => {
  console.error("mcp client check failed: " + (e && e.message ? e.message : e));
  process.exit(1);
});
