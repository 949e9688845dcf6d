"""The parts of `tessaly.dask`: one module per job, the public classes in `tessaly.dask`."""
