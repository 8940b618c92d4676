"""Engines that run the shards of a run: one after another in this process (the
default), on a local Dask cluster of worker processes, or on an existing Dask cluster.

Each engine maps a picklable function over the shards and returns the results in
shard order, or, given `fold`, folds each result into one value as it arrives (a sum
over the shards then holds one result at a time, not all of them). A shard that
raises, or a worker that dies under it, stops the run with one ShardError naming the
shard; the results of the others are dropped.
"""

from __future__ import annotations

import logging
import sys
from collections.abc import Callable, Sequence
from typing import Any

from quillmarpython.pipeline import interrupts
from quillmarpython.pipeline.shards import ShardError


class InProcess:
    """Shards one after another in this process."""

    description = "in this process"

    def __init__(self, progress: bool = False):
        self.progress = progress

    def map(self, function: Callable, items: Sequence, labels: Sequence[str], done_label: str,
            fold: Callable | None = None) -> Any:
        results: Any = [] if fold is None else None
        for k, (item, label) in enumerate(zip(items, labels), 1):
            interrupts.checkpoint(done_label)
            try:
                result = function(item)
            except Exception as error:
                raise ShardError(f"{label}: {_describe(error)}") from error
            if fold is None:
                results.append(result)
            else:
                results = fold(results, result)
            _report(self.progress, done_label, k, len(items))
        return results

    def close(self) -> None:
        pass


class Dask:
    """Shards on Dask distributed: a LocalCluster of `workers` processes with one thread
    each, or the cluster whose scheduler listens at `scheduler`. Workers must see the
    input files and the output folder at the same paths (a shared file system)."""

    def __init__(self, workers: int | None = None, scheduler: str | None = None, memory_limit: str | None = None,
                 dashboard: str | None = ":0", progress: bool = False):
        import dask
        from dask.distributed import Client, LocalCluster

        quiet_dask_logs()
        self.progress = progress
        self.cluster = None
        if scheduler:
            self.client = Client(scheduler)
            self.description = f"Dask cluster at {scheduler}"
        else:
            if workers is None or workers < 1:
                raise ValueError("--workers must be at least 1")
            # A shard's memory is its own: spilling results would not help, and a worker
            # paused over its limit would wait forever. Over the limit, the nanny ends
            # the worker and the run fails with a message naming the shard.
            with dask.config.set({"distributed.worker.multiprocessing-method": "forkserver"}):
                _start_fork_server()
                self.cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                            memory_limit=memory_limit or "auto", dashboard_address=dashboard,
                                            config={"distributed.worker.memory.target": False,
                                                    "distributed.worker.memory.spill": False,
                                                    "distributed.worker.memory.pause": False})
            self.client = Client(self.cluster)
            # A worker's errors reach the run through its shard's future; on its own stderr
            # they are noise, such as heartbeats to a scheduler already closed by a stop.
            self.client.run(quiet_dask_logs, logging.CRITICAL)
            self.description = f"local Dask cluster of {workers} worker process(es)"
        link = self.dashboard_link
        if link:
            self.description += f", dashboard {link}"

    @property
    def dashboard_link(self) -> str | None:
        try:
            return self.client.dashboard_link if self.client.scheduler_info().get("services", {}).get(
                "dashboard") else None
        except (KeyError, AttributeError):
            return None

    def map(self, function: Callable, items: Sequence, labels: Sequence[str], done_label: str,
            fold: Callable | None = None) -> Any:
        futures = self.client.map(function, list(items), pure=False)
        label_of = {future.key: label for future, label in zip(futures, labels)}
        folded = None
        try:
            for k, future in enumerate(_as_completed(futures, done_label), 1):
                if future.status != "finished":
                    raise ShardError(f"{label_of[future.key]}: {_describe(future.exception())}")
                if fold is not None:
                    folded = fold(folded, future.result())
                    future.release()
                _report(self.progress, done_label, k, len(futures))
            return self.client.gather(futures) if fold is None else folded
        finally:
            for future in futures:
                future.cancel()

    def close(self) -> None:
        quiet_dask_logs(logging.CRITICAL)  # what the teardown cancels is the run's own doing
        self.client.close()
        if self.cluster is not None:
            self.cluster.close()


def quiet_dask_logs(level: int = logging.ERROR) -> None:
    """Dask's messages below `level` off (by default its warnings; errors stay): a stopped
    or failed run says what happened in one line of its own, not in the cancellations
    it causes on the way out."""
    logging.getLogger("distributed").setLevel(level)


def _start_fork_server() -> None:
    """Starts multiprocessing's fork server, from which the local workers are forked,
    with Ctrl-C held back: it and every worker it forks keep it held back for their
    whole life. A terminal sends Ctrl-C to the workers too; this way this process alone
    stops the run (and them, as it closes the cluster) instead of every worker printing
    its own traceback. Here it is held back only for the instant of the start, and one
    pressed then is recorded just after, not lost."""
    from multiprocessing import forkserver, resource_tracker

    from distributed.utils import get_mp_context

    get_mp_context()  # Dask's preloaded modules, set before the server starts
    resource_tracker.ensure_running()  # first: its start unblocks SIGINT on the way out
    with interrupts.held():
        forkserver.ensure_running()
        interrupts.deliver_if_asked("cluster start")


def _as_completed(futures: list, checkpoint: str):
    """The futures as they finish, the run's checkpoint passed at least every
    `POLL_SECONDS` while it waits."""
    from dask.distributed import wait

    pending = set(futures)
    while pending:
        interrupts.checkpoint(checkpoint)
        try:
            finished, pending = wait(pending, timeout=POLL_SECONDS, return_when="FIRST_COMPLETED")
        except TimeoutError:
            continue
        yield from (future for future in futures if future in finished)


POLL_SECONDS = 0.2


def engine_for(workers: int | None, scheduler: str | None, memory_limit: str | None = None,
               progress: bool = False) -> Any:
    if workers is not None and scheduler:
        raise ValueError("give --workers or --scheduler, not both")
    if workers is None and not scheduler:
        return InProcess(progress)
    return Dask(workers, scheduler, memory_limit, progress=progress)


def _describe(error: BaseException | None) -> str:
    name = type(error).__name__
    if name == "KilledWorker":
        return "the worker running it died (killed, or out of its memory limit)"
    text = str(error)
    if isinstance(error, OSError) and error.filename and str(error.filename) not in text:
        text = f"{text}: {error.filename}"
    return text or name


def _report(enabled: bool, label: str, done: int, total: int) -> None:
    if enabled:
        print(f"{label} {done}/{total}", file=sys.stderr, flush=True)
