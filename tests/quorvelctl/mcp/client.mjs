// Usage: node client.mjs /path/to/quorvelctl
// Connects with the official SDK client over stdio, lists the tools, calls a read-only and a
// changing one, and prints one JSON summary on standard output.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [, , quorvelctl] = process.argv;
const transport = new StdioClientTransport({ command: quorvelctl, args: ["mcp"], env: process.env, stderr: "inherit" });
const client = new Client({ name: "quorvel-test-client", version: "1.0.0" });
await client.connect(transport);

const envelope = (result) => JSON.parse(result.content[0].text);
const { tools } = await client.listTools();
const byName = Object.fromEntries(tools.map((t) => [t.name, t]));

const added = await client.callTool({ name: "cors_add", arguments: { urlContains: "localhost:3000/api" } });
const listed = await client.callTool({ name: "cors_list", arguments: {} });
const missing = await client.callTool({ name: "cors_show", arguments: { id: "00000000-0000-4000-8000-000000000000" } });

console.log(JSON.stringify({
  protocolVersion: transport._protocolVersion ?? null,
  serverVersion: client.getServerVersion(),
  toolCount: tools.length,
  toolNames: tools.map((t) => t.name),
  forwardAdd: byName["forward_add"],
  corsList: byName["cors_list"],
  added: { isError: added.isError, envelope: envelope(added), structured: added.structuredContent },
  listed: { isError: listed.isError, envelope: envelope(listed) },
  missing: { isError: missing.isError, envelope: envelope(missing) },
}));
await client.close();
