"""The LlamaIndex TessalyVectorStore: answering through the framework's own query engine, filters,
delete by document, persistence."""

import re
import zlib

import pytest

pytest.importorskip("llama_index.core")

from llama_index.core import Document, StorageContext, VectorStoreIndex  # noqa: E402
from llama_index.core.base.embeddings.base import BaseEmbedding  # noqa: E402
from llama_index.core.llms.mock import MockLLM  # noqa: E402
from llama_index.core.schema import TextNode  # noqa: E402
from llama_index.core.vector_stores.types import (  # noqa: E402
    FilterCondition,
    FilterOperator,
    MetadataFilter,
    MetadataFilters,
    VectorStoreQuery,
    VectorStoreQueryMode,
)

from tessaly.llama_index import TessalyVectorStore  # noqa: E402

DIM = 64


class WordCounts(BaseEmbedding):
    """Counts of the words of a text in hashed buckets: texts sharing words are near, and the
    same text always gives the same vector, with no model to download."""

    def _vector(self, text):
        vector = [0.0] * DIM
        for word in re.findall(r"[a-z]+", text.lower()):
            vector[zlib.crc32(word.encode()) % DIM] += 1.0
        return vector

    def _get_text_embedding(self, text):
        return self._vector(text)

    def _get_query_embedding(self, query):
        return self._vector(query)

    async def _aget_query_embedding(self, query):
        return self._vector(query)


CORPUS = {
    "fruit": "Bananas are yellow fruit that grow in bunches on tall plants.",
    "sea": "The ocean is salty water covering most of the planet, full of fish and whales.",
    "space": "Stars and planets orbit in galaxies far across the dark night sky.",
    "music": "A piano has black and white keys and plays music in concerts.",
}


def documents():
    return [Document(text=text, id_=name, metadata={"topic": name, "length": len(text)}) for name, text in CORPUS.items()]


@pytest.fixture
def index():
    store = TessalyVectorStore()
    context = StorageContext.from_defaults(vector_store=store)
    return VectorStoreIndex.from_documents(documents(), storage_context=context, embed_model=WordCounts())


def test_the_query_engine_answers_from_the_nearest_document(index):
    engine = index.as_query_engine(llm=MockLLM(), similarity_top_k=1)
    response = engine.query("Which fruit is yellow?")
    assert [node.node.ref_doc_id for node in response.source_nodes] == ["fruit"]
    assert "Bananas are yellow" in str(response)  # the mock model answers with its prompt


def test_the_query_engine_honours_filters_and_deletion(index):
    only_sea = MetadataFilters(filters=[MetadataFilter(key="topic", value="sea")])
    engine = index.as_query_engine(llm=MockLLM(), similarity_top_k=2, filters=only_sea)
    assert [node.node.ref_doc_id for node in engine.query("Which fruit is yellow?").source_nodes] == ["sea"]
    index.delete_ref_doc("fruit")
    retriever = index.as_retriever(similarity_top_k=4)
    assert sorted(node.node.ref_doc_id for node in retriever.retrieve("yellow fruit")) == ["music", "sea", "space"]


def nodes():
    return [
        TextNode(text=f"node {n}", id_=f"n{n}", embedding=[float(n % 4 == d) + 0.1 * n for d in range(4)],
                 metadata={"colour": ("red", "green", "blue")[n % 3], "size": n % 5, "tags": ["a", "b"][: n % 3]})
        for n in range(30)
    ]


@pytest.fixture
def store():
    store = TessalyVectorStore(metric="ip")
    store.add(nodes())
    return store


def plain(metadata, part):
    """The meaning of one filter, written out."""
    value = metadata.get(part.key)
    return {
        FilterOperator.EQ: lambda: value == part.value,
        FilterOperator.NE: lambda: value != part.value,
        FilterOperator.GT: lambda: value is not None and value > part.value,
        FilterOperator.LTE: lambda: value is not None and value <= part.value,
        FilterOperator.IN: lambda: value in part.value,
        FilterOperator.NIN: lambda: value not in part.value,
        FilterOperator.CONTAINS: lambda: value is not None and part.value in value,
    }[part.operator]()


FILTERS = [
    MetadataFilters(filters=[MetadataFilter(key="colour", value="red")]),
    MetadataFilters(filters=[MetadataFilter(key="colour", value=["red", "blue"], operator="in")]),
    MetadataFilters(filters=[MetadataFilter(key="size", value=2, operator=">")]),
    MetadataFilters(filters=[MetadataFilter(key="size", value=1, operator="<=")]),
    MetadataFilters(filters=[MetadataFilter(key="colour", value="red", operator="!=")]),
    MetadataFilters(filters=[MetadataFilter(key="absent", value="red", operator="!=")]),
    MetadataFilters(filters=[MetadataFilter(key="tags", value="b", operator="contains")]),
    MetadataFilters(
        filters=[MetadataFilter(key="colour", value="red"), MetadataFilter(key="size", value=[0, 1], operator="nin")]
    ),
    MetadataFilters(
        filters=[MetadataFilter(key="colour", value="red"), MetadataFilter(key="size", value=3)],
        condition=FilterCondition.OR,
    ),
    MetadataFilters(filters=[MetadataFilter(key="colour", value="green")], condition=FilterCondition.NOT),
]


def meaning(metadata, filters):
    found = [meaning(metadata, part) if isinstance(part, MetadataFilters) else plain(metadata, part) for part in filters.filters]
    return {"and": all, "or": any, "not": lambda parts: not any(parts)}[filters.condition.value](found)


@pytest.mark.parametrize("filters", FILTERS, ids=lambda f: repr(f)[:60])
def test_a_filtered_query_ranks_as_the_unfiltered_one_among_the_matches(store, filters):
    query = [1.0, 0.2, 0.0, 0.5]
    everything = store.query(VectorStoreQuery(query_embedding=query, similarity_top_k=30))
    matches = [id for id, node in zip(everything.ids, everything.nodes) if meaning(node.metadata, filters)]
    found = store.query(VectorStoreQuery(query_embedding=query, similarity_top_k=6, filters=filters))
    assert found.ids == matches[:6]
    assert {node.node_id for node in store.get_nodes(filters=filters)} == set(matches)


def test_queries_restricted_to_nodes_and_documents(store):
    query = VectorStoreQuery(query_embedding=[1.0, 0.0, 0.0, 0.0], similarity_top_k=5, node_ids=["n3", "n7", "n99"])
    assert sorted(store.query(query).ids) == ["n3", "n7"]
    nested = MetadataFilters(
        filters=[
            MetadataFilter(key="size", value=0),
            MetadataFilters(filters=[MetadataFilter(key="colour", value="red")], condition=FilterCondition.NOT),
        ]
    )
    found = store.query(VectorStoreQuery(query_embedding=[1.0, 0.0, 0.0, 0.0], similarity_top_k=30, filters=nested))
    assert sorted(found.ids, key=lambda i: int(i[1:])) == ["n5", "n10", "n20", "n25"]


def test_mmr_returns_distinct_nodes_among_the_allowed(store):
    query = VectorStoreQuery(query_embedding=[1.0, 0.0, 0.0, 0.0], similarity_top_k=3, mode=VectorStoreQueryMode.MMR,
                             mmr_threshold=0.3, filters=FILTERS[0])
    found = store.query(query)
    assert len(set(found.ids)) == 3 and all(node.metadata["colour"] == "red" for node in found.nodes)
    with pytest.raises(ValueError, match="not supported"):
        store.query(VectorStoreQuery(query_embedding=[1.0] * 4, mode=VectorStoreQueryMode.SVM))


def test_delete_by_document_nodes_and_filters(store):
    store.add([TextNode(text="x", id_="child", embedding=[1.0] * 4, relationships={"1": {"node_id": "parent"}})])
    assert [node.ref_doc_id for node in store.get_nodes(["child"])] == ["parent"]
    store.delete("parent")
    store.delete("never stored")
    store.delete_nodes(["n0", "n1"])
    store.delete_nodes(filters=MetadataFilters(filters=[MetadataFilter(key="colour", value="blue")]))
    left = {node.node_id for node in store.get_nodes()}
    assert left == {f"n{n}" for n in range(2, 30) if n % 3 != 2}
    store.clear()
    assert store.get_nodes() == [] and store.query(VectorStoreQuery(query_embedding=[1.0] * 4)).ids == []


def test_a_persisted_index_answers_the_same_after_loading(index, tmp_path):
    index.storage_context.persist(persist_dir=tmp_path)
    store = TessalyVectorStore.from_persist_dir(str(tmp_path))
    context = StorageContext.from_defaults(persist_dir=str(tmp_path), vector_store=store)
    from llama_index.core import load_index_from_storage

    again = load_index_from_storage(context, embed_model=WordCounts())
    for question in ("Which fruit is yellow?", "whales in the salty ocean", "night sky"):
        before = index.as_retriever(similarity_top_k=2).retrieve(question)
        after = again.as_retriever(similarity_top_k=2).retrieve(question)
        assert [(n.node.node_id, n.node.text, n.node.metadata, n.score) for n in after] == [
            (n.node.node_id, n.node.text, n.node.metadata, n.score) for n in before
        ]


def test_a_damaged_file_is_refused(store, tmp_path):
    path = tmp_path / "store"
    store.persist(str(path))
    path.write_bytes(path.read_bytes()[:-3])
    with pytest.raises(OSError):
        TessalyVectorStore.from_persist_path(str(path))


@pytest.mark.parametrize("settings", [{"metric": "hamming"}, {"bits": 5}])
def test_bad_settings_are_refused(settings):
    with pytest.raises(ValueError):
        TessalyVectorStore(**settings)
