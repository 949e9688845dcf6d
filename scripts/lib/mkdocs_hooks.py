"""MkDocs hooks of the documentation site (mkdocs.yml names this file).

The pages of docs/ link to the benchmark reports as files of the repository (`../bench/...`), so
that they work on a checkout and on the code host. On the site those reports become pages of the
site too, and the links are pointed at them, so that the site never links outside itself.
"""

from __future__ import annotations

import pathlib
from typing import Any

from mkdocs.structure.files import File, Files

REPORTS = ("bench/README.md", "bench/results/*.md", "bench/results/*.png")


def on_files(files: Files, config: Any) -> Files:
    root = pathlib.Path(config.config_file_path).parent
    for pattern in REPORTS:
        for path in sorted(root.glob(pattern)):
            files.append(File(path.relative_to(root).as_posix(), str(root), config.site_dir, config.use_directory_urls))
    return files


def on_page_markdown(markdown: str, page: Any, config: Any, files: Files) -> str:
    if page.file.src_uri.startswith("bench/"):
        depth = page.file.src_uri.count("/")
        return markdown.replace("](" + "../" * depth + "docs/", "](" + "../" * depth)
    return markdown.replace("](../bench/", "](bench/")
