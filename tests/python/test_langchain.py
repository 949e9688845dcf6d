"""TessalyVectorStore beyond LangChain's standard suite: filters, persistence, MMR, from_texts,
ids and errors."""

import os
import subprocess
import sys

import pytest

pytest.importorskip("langchain_core")

from langchain_core.documents import Document  # noqa: E402
from langchain_core.embeddings import DeterministicFakeEmbedding  # noqa: E402

from tessaly.index import METRICS  # noqa: E402
from tessaly.langchain import TessalyVectorStore  # noqa: E402

COLOURS = ("red", "green", "blue")


@pytest.fixture
def embedding():
    return DeterministicFakeEmbedding(size=16)


@pytest.fixture
def texts():
    return [f"text number {n}" for n in range(120)]


@pytest.fixture
def metadatas(texts):
    return [{"colour": COLOURS[n % 3], "size": n % 5, "tags": ["t"]} for n in range(len(texts))]


def size(store):
    return len(store.similarity_search("q", k=1000))


@pytest.fixture
def store(embedding, texts, metadatas):
    return TessalyVectorStore.from_texts(texts, embedding, metadatas, ids=[f"id{n}" for n in range(len(texts))])


def test_importing_tessaly_imports_no_framework():
    code = "import sys, tessaly; sys.exit(any(m.split('.')[0] in ('langchain_core', 'llama_index') for m in sys.modules))"
    assert subprocess.run([sys.executable, "-c", code]).returncode == 0


# --- filters -----------------------------------------------------------------------------------

# Each filter beside the plain predicate it must mean.
FILTERS = [
    pytest.param({"colour": "red"}, lambda m: m["colour"] == "red", id="one-key"),
    pytest.param({"colour": "red", "size": 2}, lambda m: m["colour"] == "red" and m["size"] == 2, id="two-keys"),
    pytest.param({"colour": ["red", "blue"]}, lambda m: m["colour"] in ("red", "blue"), id="any-of"),
    pytest.param({"size": 2.0}, lambda m: m["size"] == 2, id="float-equals-int"),
    pytest.param({"absent": 1}, lambda m: False, id="absent-key"),
    pytest.param({"colour": "red", "size": 7}, lambda m: False, id="no-match"),
    pytest.param({}, lambda m: True, id="empty"),
    pytest.param(lambda m: m["size"] > 2 and "t" in m["tags"], lambda m: m["size"] > 2, id="callable"),
]


@pytest.mark.parametrize("metric", METRICS)
@pytest.mark.parametrize("filter, means", FILTERS)
def test_a_filtered_search_ranks_as_the_unfiltered_one_among_the_matches(embedding, texts, metadatas, metric, filter, means):
    store = TessalyVectorStore.from_texts(texts, embedding, metadatas, metric=metric)
    everything = store.similarity_search_with_score("a query", k=len(texts))
    expected = [(doc, score) for doc, score in everything if means(doc.metadata)][:7]
    assert store.similarity_search_with_score("a query", k=7, filter=filter) == expected


def test_filters_follow_replaced_and_deleted_documents(store, embedding):
    assert {doc.id for doc in store.similarity_search("q", k=100, filter={"colour": "red", "size": 0})} == {
        f"id{n}" for n in range(0, 120, 15)
    }
    store.add_texts(["moved"], [{"colour": "green", "size": 0}], ids=["id0"])
    store.delete(["id15"])
    red = {doc.id for doc in store.similarity_search("q", k=100, filter={"colour": "red", "size": 0})}
    assert red == {f"id{n}" for n in range(30, 120, 15)}
    assert "id0" in {doc.id for doc in store.similarity_search("q", k=100, filter={"colour": "green", "size": 0})}
    store.delete(["id0"])
    assert store.similarity_search("q", k=100, filter=lambda m: "colour" not in m or m["colour"] == "nothing") == []


def test_a_filter_matching_nothing_returns_nothing_and_calls_the_callable_once_per_document(store):
    seen = []
    assert store.similarity_search("q", k=3, filter=lambda m: seen.append(m) or False) == []
    assert len(seen) == size(store)

    def change(metadata):
        metadata["colour"] = "x"

    with pytest.raises(TypeError):  # the callable gets a read-only view
        store.similarity_search("q", filter=change)


@pytest.mark.parametrize(
    "filter, error",
    [
        ({"$and": [{"colour": "red"}]}, ValueError),
        ({"colour": {"$eq": "red"}}, TypeError),
        ({"colour": ["red", ["blue"]]}, TypeError),
        ({1: "red"}, TypeError),
        ("colour", TypeError),
    ],
)
def test_a_filter_it_cannot_evaluate_is_refused(store, filter, error):
    with pytest.raises(error):
        store.similarity_search("q", filter=filter)


async def test_async_searches_take_filters(store):
    found = await store.asimilarity_search("q", k=4, filter={"colour": "blue"})
    assert len(found) == 4 and all(doc.metadata["colour"] == "blue" for doc in found)
    found = await store.amax_marginal_relevance_search("q", k=3, filter={"size": 1})
    assert len(found) == 3 and all(doc.metadata["size"] == 1 for doc in found)


# --- adding, ids and scores --------------------------------------------------------------------


def test_ids_are_kept_generated_or_taken_from_documents(embedding):
    store = TessalyVectorStore(embedding)
    generated = store.add_texts(["a", "b"])
    assert len(set(generated)) == 2 and all(isinstance(id, str) for id in generated)
    named = store.add_documents([Document("c", id="mine"), Document("d")])
    assert named[0] == "mine" and named[1] not in generated
    assert store.add_texts(["e"], ids=["given"]) == ["given"]
    assert size(store) == 5
    assert [doc.page_content for doc in store.get_by_ids(["given", "nothing", "mine"])] == ["e", "c"]
    assert store.add_texts([]) == []
    assert store.delete(None) and size(store) == 0 and store.similarity_search("a") == []


def test_returned_metadata_is_a_copy(store):
    found = store.get_by_ids(["id0"])[0]
    found.metadata["colour"] = "changed"
    assert store.get_by_ids(["id0"])[0].metadata["colour"] == "red"
    assert "id0" in {doc.id for doc in store.similarity_search("q", k=200, filter={"colour": "red"})}


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda s: s.add_texts(["a", "b"], [{}]), ValueError),  # metadata per text
        (lambda s: s.add_texts(["a", "b"], ids=["x"]), ValueError),
        (lambda s: s.add_texts(["a", "b"], ids=["x", "x"]), ValueError),
        (lambda s: s.add_texts(["a"], ids=[7]), TypeError),
        (lambda s: s.similarity_search_by_vector([0.5] * 8), ValueError),  # wrong dim
        (lambda s: s.similarity_search("q", k=-1), ValueError),
    ],
)
def test_bad_input_is_refused_and_changes_nothing(store, call, error):
    before = store.similarity_search_with_score("q", k=200)
    with pytest.raises(error):
        call(store)
    assert store.similarity_search_with_score("q", k=200) == before


class ShortForSome(DeterministicFakeEmbedding):
    """16 values a text, but 8 for texts starting with "short"."""

    def embed_documents(self, texts):
        return [vector[:8] if text.startswith("short") else vector for text, vector in zip(texts, super().embed_documents(texts))]


def test_embeddings_of_another_length_are_refused_and_change_nothing():
    store = TessalyVectorStore.from_texts(["long one", "long two"], ShortForSome(size=16), ids=["a", "b"])
    with pytest.raises(TypeError):  # ragged
        store.add_texts(["short", "long three"], ids=["a", "c"])
    with pytest.raises(ValueError):
        store.add_texts(["short"], ids=["a"])
    assert size(store) == 2 and [doc.page_content for doc in store.get_by_ids(["a", "c"])] == ["long one"]


@pytest.mark.parametrize("metric", METRICS)
def test_relevance_scores_lie_in_zero_to_one_best_first(embedding, metric):
    store = TessalyVectorStore.from_texts(["same", "other", "third"], embedding, metric=metric)
    found = store.similarity_search_with_relevance_scores("same", k=3)
    relevance = [score for _, score in found]
    assert found[0][0].page_content == "same"
    assert relevance == sorted(relevance, reverse=True) and all(0 <= r <= 1 for r in relevance)
    if metric == "cosine":
        assert relevance[0] > 0.95


def test_k_beyond_the_store_returns_every_document_once(embedding):
    store = TessalyVectorStore.from_texts(["a", "b", "c"], embedding)
    assert sorted(doc.page_content for doc in store.similarity_search("a", k=10)) == ["a", "b", "c"]
    assert store.similarity_search("a", k=0) == []


# --- maximal marginal relevance ----------------------------------------------------------------


def test_mmr_passes_over_near_duplicates(embedding):
    texts = ["alpha", "alpha", "alpha", "beta", "gamma", "delta"]
    store = TessalyVectorStore.from_texts(texts, embedding, [{"n": n} for n in range(6)])
    assert [doc.page_content for doc in store.similarity_search("alpha", k=2)] == ["alpha", "alpha"]
    chosen = store.max_marginal_relevance_search("alpha", k=3, fetch_k=6, lambda_mult=0.25)
    assert chosen[0].page_content == "alpha"
    assert [doc.page_content for doc in chosen].count("alpha") == 1 and len(chosen) == 3
    among = store.max_marginal_relevance_search("alpha", k=3, fetch_k=6, filter={"n": [1, 4, 5]})
    assert sorted(doc.metadata["n"] for doc in among) == [1, 4, 5]
    assert TessalyVectorStore(embedding).max_marginal_relevance_search("alpha") == []


# --- saving and loading ------------------------------------------------------------------------


def test_a_loaded_store_answers_as_the_saved_one(store, embedding, tmp_path):
    store.save_local(tmp_path / "folder")
    again = TessalyVectorStore.load_local(tmp_path / "folder", embedding, allow_dangerous_deserialization=False)
    for filter in (None, {"colour": "green"}, lambda m: m["size"] == 3):
        assert again.similarity_search_with_score("q", k=9, filter=filter) == store.similarity_search_with_score(
            "q", k=9, filter=filter
        )
    assert again.get_by_ids(["id5"]) == store.get_by_ids(["id5"])
    assert again.metric == store.metric and size(again) == size(store)
    assert again.add_texts(["new"], ids=["id999"]) == ["id999"] and size(again) == 121
    assert os.listdir(tmp_path / "folder") == ["index.tessaly"]


def test_an_empty_store_saves_and_loads(embedding, tmp_path):
    TessalyVectorStore(embedding, metric="ip", bits=2).save_local(tmp_path, "empty")
    again = TessalyVectorStore.load_local(tmp_path, embedding, "empty")
    assert again.metric == "ip" and again.similarity_search("q") == []
    again.add_texts(["now one"])
    assert again.index.bits == 2


def test_a_failed_save_leaves_the_old_file_whole(store, tmp_path, monkeypatch):
    store.save_local(tmp_path)
    before = (tmp_path / "index.tessaly").read_bytes()
    store.add_texts(["not JSON"], [{"when": object()}], ids=["bad"])
    with pytest.raises(TypeError, match="JSON"):
        store.save_local(tmp_path)
    store.delete(["bad"])
    store.add_texts(["more"])

    def crash(*args):
        raise OSError("disk gone")

    monkeypatch.setattr(os, "replace", crash)
    with pytest.raises(OSError, match="disk gone"):
        store.save_local(tmp_path)
    assert os.listdir(tmp_path) == ["index.tessaly"]
    assert (tmp_path / "index.tessaly").read_bytes() == before


@pytest.mark.parametrize(
    "damage",
    [
        pytest.param(lambda data: data[:-1], id="cut-short"),
        pytest.param(lambda data: data[:30] + bytes([data[30] ^ 1]) + data[31:], id="documents-changed"),
        pytest.param(lambda data: data[:-5] + bytes([data[-5] ^ 1]) + data[-4:], id="index-changed"),
        pytest.param(lambda data: b"XXXX" + data[4:], id="magic"),
        pytest.param(lambda data: data[:10], id="header-only"),
    ],
)
def test_a_damaged_file_is_refused(store, embedding, tmp_path, damage):
    store.save_local(tmp_path)
    path = tmp_path / "index.tessaly"
    path.write_bytes(damage(path.read_bytes()))
    with pytest.raises(OSError):
        TessalyVectorStore.load_local(tmp_path, embedding)


def test_loading_a_missing_file_raises_oserror(embedding, tmp_path):
    with pytest.raises(OSError):
        TessalyVectorStore.load_local(tmp_path, embedding)
