"""Why a message became no event, asked of the basic parser's own steps again one by one (the
demo's explanations). Runs under CPython 3 and 2.7."""
import json
import os

FILTER_STEPS = (('_match_values', 'filter-values'), ('_match_regular_expressions', 'filter-regular-expressions'))
EXCLUDE_STEPS = (('_not_match_excluded_values', 'exclude-values'),
                 ('_not_match_excluded_regular_expressions', 'exclude-regular-expressions'))


def _text(value):
    return value.decode('utf-8', 'replace') if isinstance(value, bytes) else value


def _load(path):
    try:
        with open(path, 'rb') as f:
            return json.loads(f.read().decode('utf-8'))
    except Exception:  # the catalogue has reported it already
        return None


def _registrations(description):
    """The (message type, group value) pairs an event file registers, as the catalogue would."""
    if not isinstance(description, dict):
        return []
    types = description.get('message-type', [''])
    if not isinstance(types, list):
        types = [types]
    values = description.get('message-group-values') or ['']
    if isinstance(values, dict):
        values = list(values)
    elif not isinstance(values, list):
        values = list(values) if isinstance(values, type(u'')) else []
    return [(t, v) for t in types for v in values]


def switched_off(events, message_type, value, user_settings_file):
    """One text for each event file the user settings file switched off that would have been
    registered under (message_type, value): its event, its entry and the file's path."""
    user = _load(user_settings_file)
    out = []
    for path in events._ModZorvaEvents__switched_off:
        description = _load(path)
        if (message_type, value) not in _registrations(description):
            continue
        name = os.path.basename(path)
        event = (description.get('message-params') or {}).get('message_id', name)
        entry = user.get(name) if isinstance(user, dict) else None
        enabled = json.dumps(entry.get('enabled')) if isinstance(entry, dict) else '?'
        out.append('%s is switched off ("%s": {"enabled": %s} in %s)' % (event, name, enabled, user_settings_file))
    return out


def _each_entry(key, event):
    """Probes of one exclusion each: (field, listed value, a description holding only it)."""
    for field, listed in sorted((event.get(key) or {}).items()):
        for one in (listed if isinstance(listed, list) else [listed]):
            yield field, one, {key: {field: [one] if isinstance(listed, list) else one}}


def _exclusion(parser, step, key, event, msg):
    """Which entry of the exclusion key excluded the message, in words."""
    for field, one, probe in _each_entry(key, event):
        if not getattr(parser, step)(probe, msg):
            seen = _text(msg[field])
            if key == 'exclude-values':
                return '%s is "%s", which its exclude-values list' % (field, seen)
            return '%s "%s" matches "%s" of its exclude-regular-expressions' % (
                field, seen, getattr(one, 'pattern', one))
    return 'by its %s' % key


def explain(parser, msg, options, user_settings_file):
    """The reason the message, which the parser answered false for, became no event."""
    group_key = options['message_group_key']
    value = _text(msg[group_key])
    events = parser._ModZorvaBasicParser__events
    groups = events.get_event_groups(options['message_type']) or {}
    reasons = []
    for event in groups.get(value) or []:
        name = (event.get('message-params') or {}).get('message_id', '?')
        for step, key in FILTER_STEPS:
            if not getattr(parser, step)(event, msg):
                reasons.append('%s: a filter failed (%s)' % (name, key))
                break
        else:
            for step, key in EXCLUDE_STEPS:
                if not getattr(parser, step)(event, msg):
                    reasons.append('%s: excluded: %s' % (name, _exclusion(parser, step, key, event, msg)))
                    break
            else:
                reasons.append('%s: passes, but has no output fields' % name)
    reasons += switched_off(events, options['message_type'], value, user_settings_file)
    return '; '.join(reasons) or 'no event of that type (%s is "%s")' % (group_key, value)
