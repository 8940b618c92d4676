"""report.html: one self-contained page (inline SVG, inline style, no script, nothing
fetched) with the command's printed figures and its plots."""

from __future__ import annotations

import html

from quillmarpython.reports.plots import Plot

STYLE = """
body { font-family: sans-serif; margin: 2em auto; max-width: 60em; color: #222; }
h1 { font-size: 1.4em; } h2 { font-size: 1.15em; margin-top: 2em; }
pre { background: #f4f4f4; padding: 0.8em; white-space: pre-wrap; font-size: 0.85em; }
figure { margin: 1em 0; } figcaption { font-size: 0.85em; color: #555; }
svg { max-width: 100%; height: auto; }
table { border-collapse: collapse; font-size: 0.85em; } td, th { padding: 0.2em 0.8em; text-align: left; }
"""


def render(summary: dict, plots: list[Plot]) -> str:
    """The page of a summary (the summary.json data) and its plots."""
    title = f"quillmar {summary['command']}"
    parts = ["<!DOCTYPE html>", '<html lang="en">', "<head>", '<meta charset="utf-8">',
             f"<title>{html.escape(title)}</title>", f"<style>{STYLE}</style>", "</head>", "<body>",
             f"<h1>{html.escape(title)}</h1>",
             f"<p>quillmarpython {html.escape(summary['version'])}, written {html.escape(summary['written'])}</p>",
             f"<pre>{html.escape(' '.join(summary['argv']))}</pre>"]
    if plots:
        parts.append("<nav><ul>" + "".join(f'<li><a href="#{p.id}">{html.escape(p.title)}</a></li>' for p in plots)
                     + "</ul></nav>")
    parts += ["<h2>Figures</h2>", f"<pre>{html.escape(chr(10).join(summary['lines']))}</pre>"]
    for plot in plots:
        parts += [f'<section id="{plot.id}">', f"<h2>{html.escape(plot.title)}</h2>", "<figure>", plot.svg,
                  f"<figcaption>{html.escape(plot.caption)}</figcaption>", "</figure>", "</section>"]
    parts += ["<h2>Inputs</h2>", "<table><tr><th>file</th><th>bytes</th><th>SHA-256</th></tr>"]
    parts += [f"<tr><td>{html.escape(i['path'])}</td><td>{i['bytes'] if i['bytes'] is not None else '-'}</td>"
              f"<td><code>{i['sha256'] or '-'}</code></td></tr>" for i in summary["inputs"]]
    parts.append("</table>")
    if summary["timings"]:
        parts += ["<h2>Timings</h2>", "<table>"]
        parts += [f"<tr><td>{html.escape(step)}</td><td>{seconds:.2f} s</td></tr>"
                  for step, seconds in summary["timings"].items()]
        parts.append("</table>")
    parts += ["</body>", "</html>", ""]
    return "\n".join(parts)
