"""LangChain's own standard tests of a vector store (sync and async), run against
TessalyVectorStore with each metric of the index."""

import pytest

pytest.importorskip("langchain_tests")

from langchain_tests.integration_tests import VectorStoreIntegrationTests  # noqa: E402

from tessaly.index import METRICS  # noqa: E402
from tessaly.langchain import TessalyVectorStore  # noqa: E402


class TestTessalyVectorStoreStandard(VectorStoreIntegrationTests):
    @pytest.fixture(params=METRICS)
    def vectorstore(self, request):
        return TessalyVectorStore(self.get_embeddings(), metric=request.param)
