// The kuzu half of the side-by-side: loads graph.json, runs each query five
// times after a warm-up and prints {name: median milliseconds} as JSON.
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import kuzu from "kuzu";

const [graphFile, queriesFile] = process.argv.slice(2);
const graph = JSON.parse(fs.readFileSync(graphFile, "utf8"));
const queries = JSON.parse(fs.readFileSync(queriesFile, "utf8"));

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kuzu-peer-"));
const db = new kuzu.Database(path.join(dir, "db"));
const conn = new kuzu.Connection(db);

await conn.query("CREATE NODE TABLE Person(id INT64, age INT64, PRIMARY KEY(id))");
await conn.query("CREATE REL TABLE KNOWS(FROM Person TO Person)");
const loadStart = process.hrtime.bigint();
const nodesCsv = path.join(dir, "nodes.csv");
const edgesCsv = path.join(dir, "edges.csv");
fs.writeFileSync(nodesCsv, graph.nodes.map(([id, age]) => `${id},${age}`).join("\n") + "\n");
fs.writeFileSync(edgesCsv, graph.edges.map(([a, b]) => `${a},${b}`).join("\n") + "\n");
await conn.query(`COPY Person FROM '${nodesCsv}'`);
await conn.query(`COPY KNOWS FROM '${edgesCsv}'`);
// Timed on a settled database: what the load left to write goes to disk
// here, counted in the load time, as on the quorvanta side.
await conn.query("CHECKPOINT");

const timings = { "load (s)": Number(process.hrtime.bigint() - loadStart) / 1e9 };
for (const [name, text] of Object.entries(queries)) {
  const runs = [];
  for (let i = 0; i < 6; i++) {
    const start = process.hrtime.bigint();
    const result = await conn.query(text);
    await result.getAll();
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    if (i > 0) runs.push(ms);
  }
  runs.sort((a, b) => a - b);
  timings[name] = runs[Math.floor(runs.length / 2)];
}
console.log(JSON.stringify(timings));
fs.rmSync(dir, { recursive: true, force: true });
