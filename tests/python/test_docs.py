"""Every code block of README.md and docs/*.md runs as written, and every file and link they name
exists, so the documents cannot drift from the code.

A ```python block runs. Any other block must say in its info string why it cannot run in a test,
with the word `not-run` (```sh not-run for shell commands that build, install or benchmark): a
block that does neither fails, so no example drops out of the tests unnoticed.
"""

import pathlib
import re
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]

FENCE = re.compile(r"^([ \t]*)```([^`\n]*)\n(.*?)^[ \t]*```[ \t]*$", re.MULTILINE | re.DOTALL)
NOT_RUN = "not-run"
# Modules of the optional extras, and the package each needs.
OPTIONAL = {"tessaly.dask": "distributed", "tessaly.langchain": "langchain_core", "tessaly.llama_index": "llama_index.core"}


def name_of(document):
    return document.relative_to(ROOT).as_posix()


def code_blocks():
    blocks = []
    for document in DOCUMENTS:
        text = document.read_text(encoding="utf-8")
        for match in FENCE.finditer(text):
            info = match.group(2).split()
            first_line = text.count("\n", 0, match.start(3)) + 1
            marks = [pytest.mark.skip(reason="marked not-run")] if NOT_RUN in info else []
            blocks.append(
                pytest.param(
                    document,
                    first_line,
                    info[0] if info else "",
                    textwrap.dedent(match.group(3)),
                    id=f"{name_of(document)}:{first_line}",
                    marks=marks,
                )
            )
    return blocks


def test_the_readme_has_python_examples():
    assert any(p.values[0].name == "README.md" and p.values[2] == "python" for p in code_blocks())


@pytest.mark.parametrize("document, first_line, language, source", code_blocks())
def test_code_block_runs(document, first_line, language, source, tmp_path, monkeypatch):
    assert language == "python", (
        f"{name_of(document)}:{first_line}: a ```{language} block neither runs nor says "
        f"'{NOT_RUN}' in its info string"
    )
    # Blocks may write files: run each in an empty folder, in a namespace of its own, as a script
    # would run (so `if __name__ == "__main__":` bodies run too). The padding makes a traceback
    # point at the document's own line numbers.
    monkeypatch.chdir(tmp_path)
    for module, package in OPTIONAL.items():  # the optional extras may not be installed
        if module in source:
            pytest.importorskip(package)
    code = compile("\n" * (first_line - 1) + source, str(document), "exec")
    exec(code, {"__name__": "__main__"})


# Links to other documents and files ([text](target), ![alt](target)), and paths of the
# repository written as code (`src/...`, globs allowed; `<...>` marks a pattern, not a path),
# outside code blocks.
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
REPOSITORY_PATH = re.compile(
    r"`((?:src|tests|scripts|python|bench|docs|examples|stubs|fuzz|\.ci)/[^`\s]*)`"
)


def heading_anchors(text):
    """The anchors a Markdown renderer gives the headings of `text`."""
    anchors = set()
    for heading in re.findall(r"^#+ (.*)$", FENCE.sub("", text), re.MULTILINE):
        slug = re.sub(r"[^\w\- ]", "", heading.replace("`", "").lower()).replace(" ", "-")
        anchors.add(slug)
    return anchors


@pytest.mark.parametrize("document", DOCUMENTS, ids=name_of)
def test_named_files_and_links_exist(document):
    text = FENCE.sub("", document.read_text(encoding="utf-8"))
    missing = []
    for target in LINK.findall(text):
        if re.match(r"[a-z]+:", target):
            continue  # an address on the web
        path, _, anchor = target.partition("#")
        linked = (document.parent / path).resolve() if path else document
        if not linked.exists():
            missing.append(target)
        elif anchor and linked.suffix == ".md":
            if anchor not in heading_anchors(linked.read_text(encoding="utf-8")):
                missing.append(target)
    for path in REPOSITORY_PATH.findall(text):
        if "<" not in path and not any(ROOT.glob(path.rstrip("/"))):
            missing.append(path)
    assert not missing, f"{name_of(document)} names what does not exist: {missing}"
