// The kuzu half of scale.py. Two modes, each its own process:
//   node kuzu_scale.mjs load WORK            COPY of every CSV of WORK into WORK/kuzu, a
//                                            CHECKPOINT, the close; prints one JSON line
//   node kuzu_scale.mjs query WORK 1,8       a fresh open of WORK/kuzu, then for each thread
//                                            count every query of WORK/queries.json five times
//                                            after a warm-up; prints one JSON line with the
//                                            medians, the answers (first thread count) and
//                                            the memory after open
import fs from "node:fs";
import path from "node:path";
import kuzu from "kuzu";

const [mode, work, threadList] = process.argv.slice(2);
const dbPath = path.join(work, "kuzu");
const now = () => Number(process.hrtime.bigint()) / 1e9;
const rssMib = () => process.memoryUsage().rss / 2 ** 20;
const plain = (v) => (typeof v === "bigint" ? Number(v) : v);

function treeBytes(p) {
  if (!fs.existsSync(p)) return 0;
  const st = fs.statSync(p);
  if (!st.isDirectory()) return st.size;
  return fs.readdirSync(p).reduce((sum, f) => sum + treeBytes(path.join(p, f)), 0);
}

if (mode === "load") {
  const db = new kuzu.Database(dbPath);
  const conn = new kuzu.Connection(db);
  for (const ddl of [
    "CREATE NODE TABLE Person(id INT64, name STRING, age INT64, city STRING, score INT64, PRIMARY KEY(id))",
    "CREATE NODE TABLE Post(id INT64, score INT64, PRIMARY KEY(id))",
    "CREATE NODE TABLE Node(id INT64, PRIMARY KEY(id))",
    "CREATE REL TABLE KNOWS(FROM Person TO Person)",
    "CREATE REL TABLE LIKES(FROM Person TO Post)",
    "CREATE REL TABLE LINK(FROM Node TO Node)",
  ]) {
    await conn.query(ddl);
  }
  const phases = {};
  const start = now();
  for (const [table, file] of [["Person", "person"], ["Post", "post"], ["KNOWS", "knows"], ["LIKES", "likes"],
                               ["Node", "node"], ["LINK", "link"]]) {
    const t = now();
    await conn.query(`COPY ${table} FROM '${path.join(work, file + ".csv")}' (HEADER=true)`);
    phases[file] = now() - t;
  }
  const copied = now();
  await conn.query("CHECKPOINT");
  const loaded = now();
  const diskAfterLoad = treeBytes(dbPath);
  const peakLoading = rssMib();
  await conn.close();
  await db.close();
  const closed = now();
  console.log(JSON.stringify({
    phases, copy: copied - start, checkpoint: loaded - copied, load: loaded - start, close: closed - loaded,
    rssLoading: peakLoading, diskAfterLoad, diskAfterClose: treeBytes(dbPath),
  }));
} else if (mode === "query") {
  const { first, queries } = JSON.parse(fs.readFileSync(path.join(work, "queries.json"), "utf8"));
  const threads = threadList.split(",").map(Number);
  const opening = now();
  const db = new kuzu.Database(dbPath);
  const conn = new kuzu.Connection(db);
  await conn.query("RETURN 1");
  const open = now() - opening;
  const rssAfterOpen = rssMib();
  // The first query of a fresh open, before any other has read the tables.
  let firstQuery = null;
  if (first) {
    const t = now();
    (await conn.query(queries[first].kuzu)).close();
    firstQuery = now() - t;
  }
  await conn.query("CALL project_graph('algo', ['Node'], ['LINK'])");
  const timings = {};
  const answers = {};
  for (const t of threads) {
    conn.setMaxNumThreadForExec(t);
    timings[t] = {};
    for (const [name, q] of Object.entries(queries)) {
      // Timed until kuzu holds the result, before its rows become JavaScript values.
      const runs = [];
      for (let i = 0; i < 6; i++) {
        const start = process.hrtime.bigint();
        const result = await conn.query(q.kuzu);
        const ms = Number(process.hrtime.bigint() - start) / 1e6;
        result.close();
        if (i > 0) runs.push(ms);
      }
      runs.sort((a, b) => a - b);
      timings[t][name] = runs[Math.floor(runs.length / 2)];
      if (!(name in answers)) {
        const result = await conn.query(q.kuzu);
        answers[name] = (await result.getAll()).map((r) => Object.values(r).map(plain));
        result.close();
      }
      if (q.check && !((name + " (check)") in answers)) {
        const result = await conn.query(q.check.kuzu);
        answers[name + " (check)"] = (await result.getAll()).map((r) => Object.values(r).map(plain));
        result.close();
      }
    }
  }
  const rssAfterQueries = rssMib();
  const closing = now();
  await conn.close();
  await db.close();
  console.log(JSON.stringify({ open, firstQuery, close: now() - closing, rssAfterOpen, rssAfterQueries, timings, answers,
                               diskAfterSession: treeBytes(dbPath) }));
} else {
  console.error("mode: load | query");
  process.exit(2);
}
