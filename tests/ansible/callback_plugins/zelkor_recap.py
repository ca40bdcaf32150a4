# A callback for the rollout test: the play recap's counts per host on one line of their own,
# "ZELKOR-RECAP {json}", beside the oneline callback's results (which print no recap).

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json

from ansible.plugins.callback import CallbackBase


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = 'aggregate'
    CALLBACK_NAME = 'zelkor_recap'
    CALLBACK_NEEDS_ENABLED = True

    def v2_playbook_on_stats(self, stats):
        counts = {host: stats.summarize(host) for host in sorted(stats.processed)}
        self._display.display('ZELKOR-RECAP ' + json.dumps(counts, sort_keys=True))
