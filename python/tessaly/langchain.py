"""A LangChain vector store on a :class:`tessaly.Index` (install the ``langchain`` extra).

:class:`TessalyVectorStore` keeps the documents and their metadata beside the index, under the
string ids LangChain uses. Metadata filters (a dict of required values, or a callable) become the
set of documents the index's filtered search ranks among, so a filter costs no scoring in Python.
``save_local`` writes the index and the documents (as JSON, so loading never runs code) into one
file that replaces the old one whole or not at all.
"""

from __future__ import annotations

import os
import uuid
from collections.abc import Callable, Iterable, Mapping, Sequence
from typing import Any

import numpy as np
from langchain_core.documents import Document
from langchain_core.embeddings import Embeddings
from langchain_core.vectorstores import VectorStore
from langchain_core.vectorstores.utils import maximal_marginal_relevance

from tessaly._store import DocumentTable, Record

__all__ = ["TessalyVectorStore"]

Filter = Mapping[str, Any] | Callable[[Mapping[str, Any]], bool]
SUFFIX = ".tessaly"

# Scores mapped to [0, 1], 1 the best; for unit-length embeddings each is (1 + cosine) / 2.
_RELEVANCE: dict[str, Callable[[float], float]] = {
    "cosine": lambda score: min(1.0, max(0.0, (1.0 + score) / 2.0)),
    "ip": lambda score: min(1.0, max(0.0, (1.0 + score) / 2.0)),
    "l2": lambda distance: min(1.0, max(0.0, 1.0 - distance / 4.0)),
}


class TessalyVectorStore(VectorStore):
    """A LangChain vector store whose vectors live in a :class:`tessaly.Index`.

    Parameters
    ----------
    embedding : langchain_core.embeddings.Embeddings
        Turns texts and queries into vectors.
    metric : str, default "cosine"
        The index's metric (see :class:`tessaly.Index`). Scores are the index's: cosine
        similarity or inner product, largest first (for ``"l2"``, squared distances, smallest
        first).
    bits : {2, 3, 4}, default 4
        Bits per coordinate of the index.

    Notes
    -----
    The index is made by the first add, with the dim of the embeddings, and chooses its rotation
    and mean from those first vectors. Filters are a dict (every key must hold the given value,
    or one of a list of values; a key the metadata lacks never matches) or a callable that takes
    a document's metadata (read-only) and returns whether it may be returned. Only str, int,
    float, bool and None metadata values can be matched by a dict; use a callable for others.

    Examples
    --------
    >>> from langchain_core.embeddings import DeterministicFakeEmbedding
    >>> from tessaly.langchain import TessalyVectorStore
    >>> store = TessalyVectorStore(DeterministicFakeEmbedding(size=16))
    >>> ids = store.add_texts(["apple", "pear", "plum"], [{"kind": "a"}, {"kind": "b"}, {"kind": "b"}])
    >>> [doc.page_content for doc in store.similarity_search("pear", k=2, filter={"kind": "b"})]
    ['pear', 'plum']
    """

    def __init__(self, embedding: Embeddings, *, metric: str = "cosine", bits: int = 4) -> None:
        self._embedding = embedding
        self._table = DocumentTable(metric, bits)

    @property
    def embeddings(self) -> Embeddings:
        """The embedding model the store was made with."""
        return self._embedding

    @property
    def metric(self) -> str:
        """The index's metric."""
        return self._table.metric

    @property
    def index(self) -> Any:
        """The :class:`tessaly.Index` holding the vectors (None until the first add)."""
        return self._table.index

    # --- adding and removing -------------------------------------------------------------------

    def add_texts(
        self,
        texts: Iterable[str],
        metadatas: list[dict[str, Any]] | None = None,
        *,
        ids: list[str] | None = None,
        **kwargs: Any,
    ) -> list[str]:
        """Embed and store texts; a text under an id already stored replaces it.

        Parameters
        ----------
        texts : iterable of str
        metadatas : list of dict, optional
            One per text.
        ids : list of str, optional
            One per text; a missing one (or None) gets a new UUID.

        Returns
        -------
        list of str
            The ids stored.
        """
        contents = list(texts)
        if metadatas is not None and len(metadatas) != len(contents):
            raise ValueError(f"got {len(contents)} texts and {len(metadatas)} metadata dicts")
        if ids is not None and len(ids) != len(contents):
            raise ValueError(f"got {len(contents)} texts and {len(ids)} ids")
        given: Sequence[str | None] = ids if ids is not None else [None] * len(contents)
        names = [str(uuid.uuid4()) if id is None else id for id in given]
        if not contents:
            return []
        vectors = self._embedding.embed_documents(contents)
        self._table.upsert(names, contents, metadatas or [{}] * len(contents), vectors)
        return names

    def delete(self, ids: list[str] | None = None, **kwargs: Any) -> bool:
        """Remove the documents under `ids` (absent ids are ignored); None removes every document."""
        if ids is None:
            self._table.clear()
        else:
            self._table.remove(ids)
        return True

    def get_by_ids(self, ids: Sequence[str], /) -> list[Document]:
        """The stored documents among `ids`, in their order; absent ids are skipped."""
        return [_document(record) for record in self._table.get(ids)]

    # --- search --------------------------------------------------------------------------------

    def similarity_search(
        self, query: str, k: int = 4, filter: Filter | None = None, **kwargs: Any
    ) -> list[Document]:
        """The `k` documents most similar to `query` among those `filter` allows."""
        return [doc for doc, _ in self.similarity_search_with_score(query, k, filter, **kwargs)]

    def similarity_search_with_score(
        self, query: str, k: int = 4, filter: Filter | None = None, **kwargs: Any
    ) -> list[tuple[Document, float]]:
        """As :meth:`similarity_search`, with the index's score of each document."""
        return self.similarity_search_with_score_by_vector(self._embedding.embed_query(query), k, filter)

    def similarity_search_by_vector(
        self, embedding: list[float], k: int = 4, filter: Filter | None = None, **kwargs: Any
    ) -> list[Document]:
        """The `k` documents most similar to an embedding among those `filter` allows."""
        return [doc for doc, _ in self.similarity_search_with_score_by_vector(embedding, k, filter)]

    def similarity_search_with_score_by_vector(
        self, embedding: list[float], k: int = 4, filter: Filter | None = None, **kwargs: Any
    ) -> list[tuple[Document, float]]:
        """As :meth:`similarity_search_by_vector`, with the index's score of each document."""
        hits = self._table.search(embedding, k, self._allowed(filter))
        return [(_document(record), score) for _, record, score in hits]

    def _select_relevance_score_fn(self) -> Callable[[float], float]:
        return _RELEVANCE[self._table.metric]

    def max_marginal_relevance_search(
        self,
        query: str,
        k: int = 4,
        fetch_k: int = 20,
        lambda_mult: float = 0.5,
        filter: Filter | None = None,
        **kwargs: Any,
    ) -> list[Document]:
        """`k` documents similar to `query` and unlike each other, chosen among its `fetch_k` best.

        ``lambda_mult`` near 1 favours similarity to the query, near 0 diversity. The documents'
        vectors are the ones the index reconstructs from its codes.
        """
        vector = self._embedding.embed_query(query)
        return self.max_marginal_relevance_search_by_vector(vector, k, fetch_k, lambda_mult, filter)

    def max_marginal_relevance_search_by_vector(
        self,
        embedding: list[float],
        k: int = 4,
        fetch_k: int = 20,
        lambda_mult: float = 0.5,
        filter: Filter | None = None,
        **kwargs: Any,
    ) -> list[Document]:
        """As :meth:`max_marginal_relevance_search`, for an embedding."""
        hits = self._table.search(embedding, max(fetch_k, k), self._allowed(filter))
        if not hits or k < 1:
            return []
        vectors = self._table.vectors([key for key, _, _ in hits])
        query = np.asarray(embedding, dtype=np.float32)
        chosen = maximal_marginal_relevance(query, list(vectors), lambda_mult=lambda_mult, k=k)
        return [_document(hits[i][1]) for i in chosen]

    def _allowed(self, filter: Filter | None) -> set[int] | None:
        if filter is None:
            return None
        if isinstance(filter, Mapping):
            return self._table.equal(filter)
        if callable(filter):
            return self._table.where(filter)
        raise TypeError(f"filter must be a dict or a callable, got {type(filter).__name__}")

    # --- making, saving and loading ------------------------------------------------------------

    @classmethod
    def from_texts(
        cls,
        texts: list[str],
        embedding: Embeddings,
        metadatas: list[dict[str, Any]] | None = None,
        *,
        ids: list[str] | None = None,
        metric: str = "cosine",
        bits: int = 4,
        **kwargs: Any,
    ) -> TessalyVectorStore:
        """A store holding `texts` (see :meth:`add_texts`), with `metric` and `bits`."""
        store = cls(embedding, metric=metric, bits=bits)
        store.add_texts(texts, metadatas, ids=ids)
        return store

    def save_local(self, folder_path: str | os.PathLike[str], index_name: str = "index") -> None:
        """Write the index and the documents to ``<folder_path>/<index_name>.tessaly``.

        The folder is made if needed. The file replaces an earlier one whole or not at all: a
        crash leaves the old file or the new one, never a mix. Metadata must be
        JSON-serialisable (tuples load as lists, non-str keys as str).
        """
        os.makedirs(folder_path, exist_ok=True)
        self._table.save(os.path.join(folder_path, index_name + SUFFIX))

    @classmethod
    def load_local(
        cls,
        folder_path: str | os.PathLike[str],
        embeddings: Embeddings,
        index_name: str = "index",
        *,
        allow_dangerous_deserialization: bool = False,
        **kwargs: Any,
    ) -> TessalyVectorStore:
        """A store read from a file :meth:`save_local` wrote, with `embeddings` for new texts.

        ``allow_dangerous_deserialization`` is accepted for code written for other stores and
        ignored: the file holds JSON and an index, and loading it never runs code.

        Raises
        ------
        OSError
            The file cannot be read, or is not a whole, unchanged store file.
        """
        store = cls(embeddings)
        store._table = DocumentTable.load(os.path.join(folder_path, index_name + SUFFIX))
        return store


def _document(record: Record) -> Document:
    return Document(id=record.id, page_content=record.text, metadata=dict(record.metadata))
