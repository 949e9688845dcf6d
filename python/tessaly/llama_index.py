"""A LlamaIndex vector store on a :class:`tessaly.Index` (install the ``llama-index`` extra).

:class:`TessalyVectorStore` stores the nodes themselves (``stores_text`` is true: no docstore is
needed to answer a query), their vectors in the index, and answers LlamaIndex's metadata filters
through the index's filtered search: equality and ``in`` from a map of metadata values to nodes,
comparisons by testing each distinct value of the key in that map, the text and list operators by
visiting each node's metadata once; never by scoring in Python.
``persist`` writes the nodes and the index into one file that replaces the old one whole or not
at all.
"""

from __future__ import annotations

import os
import operator
from collections.abc import Callable
from typing import Any, cast

from llama_index.core.bridge.pydantic import PrivateAttr
from llama_index.core.schema import BaseNode, MetadataMode
from llama_index.core.vector_stores.types import (
    DEFAULT_PERSIST_DIR,
    DEFAULT_PERSIST_FNAME,
    BasePydanticVectorStore,
    FilterCondition,
    FilterOperator,
    MetadataFilter,
    MetadataFilters,
    VectorStoreQuery,
    VectorStoreQueryMode,
    VectorStoreQueryResult,
)
from llama_index.core.vector_stores.utils import build_metadata_filter_fn, metadata_dict_to_node, node_to_metadata_dict
from llama_index.core.indices.query.embedding_utils import get_top_k_mmr_embeddings

from tessaly._store import SCALARS, DocumentTable

__all__ = ["TessalyVectorStore"]

# Keys of the stored metadata that hold the serialised node, never filtered on.
NODE_FIELDS = ("_node_content", "_node_type")
NAMESPACE_SEPARATOR = "__"
# Operators answered from the map of metadata values (equality and "in" look values up directly).
def _not_in(stored: Any, values: Any) -> bool:
    return stored not in values


COMPARISONS: dict[Any, Callable[[Any, Any], Any]] = {
    FilterOperator.NE: operator.ne,
    FilterOperator.GT: operator.gt,
    FilterOperator.GTE: operator.ge,
    FilterOperator.LT: operator.lt,
    FilterOperator.LTE: operator.le,
    FilterOperator.NIN: _not_in,
}
# Candidates an MMR query ranks, per result asked for.
MMR_CANDIDATES = 4


class TessalyVectorStore(BasePydanticVectorStore):
    """A LlamaIndex vector store whose vectors live in a :class:`tessaly.Index`.

    Parameters
    ----------
    metric : str, default "cosine"
        The index's metric (see :class:`tessaly.Index`); similarities are the index's scores.
    bits : {2, 3, 4}, default 4
        Bits per coordinate of the index.

    Notes
    -----
    Queries take ``MetadataFilters`` with every operator and condition (nested filters too),
    ``node_ids`` and ``doc_ids``, in the ``default`` and ``mmr`` modes. The index is made by the
    first add, with the dim of the embeddings.

    Examples
    --------
    >>> from llama_index.core.schema import TextNode
    >>> from llama_index.core.vector_stores.types import VectorStoreQuery
    >>> from tessaly.llama_index import TessalyVectorStore
    >>> store = TessalyVectorStore()
    >>> store.add([TextNode(text="a", id_="n1", embedding=[1.0, 0.0]),
    ...            TextNode(text="b", id_="n2", embedding=[0.0, 1.0])])
    ['n1', 'n2']
    >>> store.query(VectorStoreQuery(query_embedding=[0.1, 0.9], similarity_top_k=1)).ids
    ['n2']
    """

    stores_text: bool = True
    flat_metadata: bool = False
    metric: str = "cosine"
    bits: int = 4

    _table: DocumentTable = PrivateAttr()

    def __init__(self, metric: str = "cosine", bits: int = 4, **kwargs: Any) -> None:
        table = DocumentTable(metric, bits, NODE_FIELDS)  # checks both before pydantic does
        fields: dict[str, Any] = {"metric": metric, "bits": bits}
        super().__init__(**fields, **kwargs)
        self._table = table

    @classmethod
    def class_name(cls) -> str:
        return "TessalyVectorStore"

    @property
    def client(self) -> Any:
        """The :class:`tessaly.Index` holding the vectors (None until the first add)."""
        return self._table.index

    # --- adding and removing -------------------------------------------------------------------

    def add(self, nodes: Any, **kwargs: Any) -> list[str]:
        """Store nodes with their embeddings; a node id already stored is replaced."""
        nodes = list(nodes)
        ids = [node.node_id for node in nodes]
        texts = [node.get_content(metadata_mode=MetadataMode.NONE) for node in nodes]
        metadatas = [node_to_metadata_dict(node, remove_text=True, flat_metadata=self.flat_metadata) for node in nodes]
        vectors = [node.get_embedding() for node in nodes]
        self._table.upsert(ids, texts, metadatas, vectors)
        return ids

    def delete(self, ref_doc_id: str, **delete_kwargs: Any) -> None:
        """Remove every node of the document `ref_doc_id`."""
        self._remove(self._table.equal({"ref_doc_id": ref_doc_id}))

    def delete_nodes(
        self, node_ids: list[str] | None = None, filters: MetadataFilters | None = None, **delete_kwargs: Any
    ) -> None:
        """Remove the nodes among `node_ids` (all when None) that `filters` match."""
        keys = self._allowed(filters, node_ids, None)
        self._remove(self._table.all_keys() if keys is None else keys)

    def clear(self) -> None:
        """Remove every node."""
        self._table.clear()

    def _remove(self, keys: set[int]) -> None:
        self._table.remove([self._table.record(key).id for key in keys])

    def get_nodes(self, node_ids: list[str] | None = None, filters: MetadataFilters | None = None) -> list[BaseNode]:
        """The stored nodes among `node_ids` (all when None) that `filters` match."""
        keys = self._allowed(filters, node_ids, None)
        return [self._node(key) for key in sorted(self._table.all_keys() if keys is None else keys)]

    # --- queries -------------------------------------------------------------------------------

    def query(self, query: VectorStoreQuery, **kwargs: Any) -> VectorStoreQueryResult:
        """The nodes nearest the query embedding among those its filters and ids allow."""
        if query.query_embedding is None:
            raise ValueError("the query has no embedding")
        allowed = self._allowed(query.filters, query.node_ids, query.doc_ids)
        k = query.similarity_top_k
        if query.mode == VectorStoreQueryMode.DEFAULT:
            hits = self._table.search(query.query_embedding, k, allowed)
        elif query.mode == VectorStoreQueryMode.MMR:
            candidates = self._table.search(query.query_embedding, k * MMR_CANDIDATES, allowed)
            keys = [key for key, _, _ in candidates]
            chosen_scores, chosen = get_top_k_mmr_embeddings(
                query.query_embedding,
                self._table.vectors(keys).tolist(),
                similarity_top_k=k,
                embedding_ids=keys,
                mmr_threshold=query.mmr_threshold or kwargs.get("mmr_threshold"),
            )
            hits = [(key, self._table.record(key), score) for key, score in zip(chosen, chosen_scores)]
        else:
            raise ValueError(f"query mode {query.mode.value!r} is not supported; use 'default' or 'mmr'")
        return VectorStoreQueryResult(
            nodes=[self._node(key) for key, _, _ in hits],
            similarities=[score for _, _, score in hits],
            ids=[record.id for _, record, _ in hits],
        )

    def _node(self, key: int) -> BaseNode:
        record = self._table.record(key)
        return metadata_dict_to_node(record.metadata, text=record.text)

    def _allowed(
        self, filters: MetadataFilters | None, node_ids: list[str] | None, doc_ids: list[str] | None
    ) -> set[int] | None:
        """The keys a query may return: None for every node. An empty list of ids restricts
        nothing, as LlamaIndex's retriever means it (it passes the ids an index keeps of its
        own, none for a store that keeps the nodes)."""
        allowed = None if filters is None or not filters.filters else self._matching(filters)
        if node_ids:
            allowed = self._table.keys_of(node_ids) & (allowed if allowed is not None else self._table.all_keys())
        if doc_ids:
            of_documents = self._table.equal({"ref_doc_id": list(doc_ids)})
            allowed = of_documents if allowed is None else allowed & of_documents
        return allowed

    def _matching(self, filters: MetadataFilters) -> set[int]:
        found = [self._matching_one(part) for part in filters.filters]
        condition = filters.condition or FilterCondition.AND
        if condition == FilterCondition.AND:
            return set.intersection(*found) if found else self._table.all_keys()
        either: set[int] = set().union(*found)
        if condition == FilterCondition.OR:
            return either
        if condition == FilterCondition.NOT:
            return self._table.all_keys() - either
        raise ValueError(f"filter condition {condition!r} is not supported")

    def _matching_one(self, part: MetadataFilter | MetadataFilters) -> set[int]:
        if isinstance(part, MetadataFilters):
            return self._matching(part)
        # Equality and "in" come from the map of values; a None value follows LlamaIndex's rule
        # (a missing or None value never equals anything) and so goes the general way.
        value = part.value
        if part.operator == FilterOperator.EQ and isinstance(value, SCALARS) and value is not None:
            return self._table.equal({part.key: value})
        if part.operator == FilterOperator.IN and isinstance(value, list):
            return self._table.equal({part.key: value})
        compare = COMPARISONS.get(part.operator)
        if compare is not None and value is not None and (isinstance(value, SCALARS) or part.operator == FilterOperator.NIN):
            # One test per distinct value of the key, not per node. A missing or None value
            # passes only "!=" and "nin", as LlamaIndex rules.
            if part.operator in (FilterOperator.NE, FilterOperator.NIN):
                failing = self._table.having(part.key, lambda stored: stored is not None and not compare(stored, value))
                return self._table.all_keys() - failing
            return self._table.having(part.key, lambda stored: stored is not None and compare(stored, value))
        # LlamaIndex's own rules, given each node's metadata in place of the node id it expects.
        matches: Callable[[Any], bool] = build_metadata_filter_fn(cast(Any, _same), MetadataFilters(filters=[part]))
        return self._table.where(matches)

    # --- persistence ---------------------------------------------------------------------------

    def persist(self, persist_path: str = os.path.join(DEFAULT_PERSIST_DIR, DEFAULT_PERSIST_FNAME), fs: Any = None) -> None:
        """Write the nodes and the index to the file `persist_path`, replacing it whole or not at
        all (a local file: ``fs`` must be None or the local file system)."""
        _refuse_remote(fs)
        os.makedirs(os.path.dirname(os.path.abspath(persist_path)), exist_ok=True)
        self._table.save(persist_path)

    @classmethod
    def from_persist_path(cls, persist_path: str, fs: Any = None) -> TessalyVectorStore:
        """A store read from a file :meth:`persist` wrote; OSError when it is not a whole,
        unchanged store file."""
        _refuse_remote(fs)
        table = DocumentTable.load(persist_path, NODE_FIELDS)
        store = cls(metric=table.metric, bits=table.bits)
        store._table = table
        return store

    @classmethod
    def from_persist_dir(cls, persist_dir: str = DEFAULT_PERSIST_DIR, namespace: str = "default", fs: Any = None) -> TessalyVectorStore:
        """A store read from the folder a ``StorageContext`` persisted, under `namespace`."""
        name = f"{namespace}{NAMESPACE_SEPARATOR}{DEFAULT_PERSIST_FNAME}"
        return cls.from_persist_path(os.path.join(persist_dir, name), fs)


def _same(metadata: Any) -> Any:
    return metadata


def _refuse_remote(fs: Any) -> None:
    if fs is not None and "file" not in (fs.protocol if isinstance(fs.protocol, tuple) else (fs.protocol,)):
        raise NotImplementedError("TessalyVectorStore persists to local files only")
