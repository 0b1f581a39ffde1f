#!/usr/bin/python3
"""Validates every answer vcamd writes against the official ONVIF schemas.

Starts the built vcamd on 127.0.0.1 with each set of options in CASES, sends each case's request
and checks what comes back: the content type, the whole envelope against the SOAP 1.2 envelope
schema, and the Body's child against the types of the service's WSDL. A Fault is declared by the
envelope schema itself; for one, the test also resolves the Code and every Subcode value as the
QNames they are and compares them with the row's, and checks Reason/Text's xml:lang and that
Detail holds elements only. Every failing answer is printed with the reasons; the test fails when
any does.

The schema folder is found at $VCAM_ONVIF_SCHEMAS or at ../shared/onvif-schemas from the project's
root; without it the test says so and is skipped (exit 77). Imports that name a web location are
mapped to the folder's copies through its catalog.tsv; nothing is fetched.

Usage: validate.py VCAMD
       validate.py --discovery FILE...   (WS-Discovery messages captured by the discovery test)
"""

import http.client
import os
import re
import socket
import subprocess
import sys
import tempfile
import time
import warnings
import xml.dom.minidom
import xml.etree.ElementTree as ET
from dataclasses import dataclass
from typing import Optional

SKIP = 77
PROJECT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

ENV_NS = "http://www.w3.org/2003/05/soap-envelope"
DEVICE_NS = "http://www.onvif.org/ver10/device/wsdl"
MEDIA_NS = "http://www.onvif.org/ver10/media/wsdl"
PTZ_NS = "http://www.onvif.org/ver20/ptz/wsdl"
IMAGING_NS = "http://www.onvif.org/ver20/imaging/wsdl"
EVENTS_NS = "http://www.onvif.org/ver10/events/wsdl"
WSNT_NS = "http://docs.oasis-open.org/wsn/b-2"
TT_NS = "http://www.onvif.org/ver10/schema"
TER_NS = "http://www.onvif.org/ver10/error"
XML_NS = "http://www.w3.org/XML/1998/namespace"
SOAP_TYPE = "application/soap+xml; charset=utf-8"
# One byte over the largest body vcamd reads.
OVERSIZED = 4 * 1024 * 1024 + 1

# Each served path, the WSDL that declares its messages and the namespace of its elements.
SERVICES = {
    "/onvif/device_service": ("ver10/device/wsdl/devicemgmt.wsdl", DEVICE_NS),
    "/onvif/media_service": ("ver10/media/wsdl/media.wsdl", MEDIA_NS),
    "/onvif/ptz_service": ("ver20/ptz/wsdl/ptz.wsdl", PTZ_NS),
    "/onvif/imaging_service": ("ver20/imaging/wsdl/imaging.wsdl", IMAGING_NS),
    "/onvif/events_service": ("ver10/events/wsdl/event.wsdl", EVENTS_NS),
}
# The address of the subscription the last CreatePullPointSubscription answer made; its answers
# are the event service's, and Renew's and Unsubscribe's are in the notification namespace.
SUBSCRIPTION = "{subscription}"
OTHER_NAMESPACES = {SUBSCRIPTION: (WSNT_NS,)}

ANSWER = "answer"  # HTTP 200, the Body's child is the service's response element
FAULT = "fault"  # HTTP 500, the Body's child is a SOAP Fault


@dataclass
class Case:
    """One request and the kind of answer it must get.

    options: vcamd's command-line options (cases that share them share one vcamd, in table order,
    so a case sees the state that the cases before it left); path: the service path; body: the
    Body's content; kind: ANSWER or FAULT; validate_as: for a response element that the WSDL does
    not declare under its own name, the declared element whose type its content must match;
    document: the whole request, sent as it stands in place of an envelope around `body` (for a
    case that needs a header, or a request that is not well-formed); announce: a Content-Length
    to send in place of any body, which is then left out; code and subcodes: for a FAULT, the
    SOAP code and the ONVIF subcodes below it, broadest first.
    """

    name: str
    options: tuple
    path: str
    body: str
    kind: str = ANSWER
    validate_as: Optional[str] = None
    document: Optional[str] = None
    announce: Optional[int] = None
    code: Optional[str] = None
    subcodes: tuple = ()


def fault(name, options, path, body, code, subcodes, document=None, announce=None):
    return Case(name, options, path, body, FAULT, document=document, announce=announce,
                code=code, subcodes=subcodes)


def op(ns, action, inner=""):
    return f'<{action} xmlns="{ns}">{inner}</{action}>'


def device(action):
    return op(DEVICE_NS, action)


def media(action, inner=""):
    return op(MEDIA_NS, action, inner)


def ptz(action, inner=""):
    return op(PTZ_NS, action, inner)


def imaging(action, inner=""):
    return op(IMAGING_NS, action, inner)


def token(name, value):
    return f"<{name}>{value}</{name}>"


def vector(name, pan, tilt, zoom):
    return (f'<{name}><PanTilt xmlns="{TT_NS}" x="{pan}" y="{tilt}"/>'
            f'<Zoom xmlns="{TT_NS}" x="{zoom}"/></{name}>')


# Every field the device stores, so that the settings answer afterwards carries each of them.
FULL_SETTINGS = (
    f'<ImagingSettings><BacklightCompensation xmlns="{TT_NS}"><Mode>ON</Mode><Level>10</Level>'
    f'</BacklightCompensation><Brightness xmlns="{TT_NS}">40</Brightness>'
    f'<ColorSaturation xmlns="{TT_NS}">60</ColorSaturation><Contrast xmlns="{TT_NS}">55</Contrast>'
    f'<Exposure xmlns="{TT_NS}"><Mode>MANUAL</Mode><Priority>LowNoise</Priority>'
    '<Window bottom="1" top="0" right="1" left="0"/><MinExposureTime>10</MinExposureTime>'
    "<MaxExposureTime>40000</MaxExposureTime><MinGain>0</MinGain><MaxGain>100</MaxGain>"
    "<MinIris>0</MinIris><MaxIris>10</MaxIris><ExposureTime>5000</ExposureTime><Gain>20</Gain>"
    "<Iris>3</Iris></Exposure>"
    f'<Focus xmlns="{TT_NS}"><AutoFocusMode>MANUAL</AutoFocusMode><DefaultSpeed>0.5</DefaultSpeed>'
    "<NearLimit>0.1</NearLimit><FarLimit>0.9</FarLimit></Focus>"
    f'<IrCutFilter xmlns="{TT_NS}">AUTO</IrCutFilter><Sharpness xmlns="{TT_NS}">30</Sharpness>'
    f'<WideDynamicRange xmlns="{TT_NS}"><Mode>ON</Mode><Level>70</Level></WideDynamicRange>'
    f'<WhiteBalance xmlns="{TT_NS}"><Mode>MANUAL</Mode><CrGain>20</CrGain><CbGain>30</CbGain>'
    "</WhiteBalance></ImagingSettings>")


def every_operation(options, ptz_on, imaging_on):
    """Each operation of each service that `options` serves, with answers in every state."""
    p0 = token("ProfileToken", "profile_0")
    src = token("VideoSourceToken", "video_source_0")
    cases = [Case(f"device {a}", options, "/onvif/device_service", device(a))
             for a in ("GetDeviceInformation", "GetCapabilities", "GetSystemDateAndTime",
                       "GetServices", "SystemReboot")]
    cases += [
        Case("media GetProfiles", options, "/onvif/media_service", media("GetProfiles")),
        Case("media GetVideoSources", options, "/onvif/media_service", media("GetVideoSources")),
        Case("media GetStreamUri", options, "/onvif/media_service", media("GetStreamUri", p0)),
        Case("media GetSnapshotUri", options, "/onvif/media_service",
             media("GetSnapshotUri", p0)),
        Case("media GetStreamURI", options, "/onvif/media_service", media("GetStreamURI", p0),
             validate_as="GetStreamUriResponse"),
        Case("media GetSnapshotURI", options, "/onvif/media_service",
             media("GetSnapshotURI", p0), validate_as="GetSnapshotUriResponse"),
    ]
    if ptz_on:
        path = "/onvif/ptz_service"
        cases += [
            Case("ptz GetStatus idle", options, path, ptz("GetStatus", p0)),
            Case("ptz GetPresets", options, path, ptz("GetPresets", p0)),
            Case("ptz AbsoluteMove", options, path,
                 ptz("AbsoluteMove", p0 + vector("Position", -12.5, 45, 0.75))),
            Case("ptz GetStatus moving", options, path, ptz("GetStatus", p0)),
            Case("ptz RelativeMove", options, path,
                 ptz("RelativeMove", p0 + vector("Translation", 1, 1, 0.1))),
            Case("ptz ContinuousMove", options, path,
                 ptz("ContinuousMove", p0 + vector("Velocity", 0.5, 0, 0))),
            Case("ptz Stop", options, path,
                 ptz("Stop", p0 + "<PanTilt>true</PanTilt><Zoom>true</Zoom>")),
            Case("ptz GotoPreset", options, path,
                 ptz("GotoPreset", p0 + token("PresetToken", "preset_0_1"))),
        ]
    if imaging_on:
        path = "/onvif/imaging_service"
        cases += [
            Case("imaging GetImagingSettings fresh", options, path,
                 imaging("GetImagingSettings", src)),
            Case("imaging GetOptions", options, path, imaging("GetOptions", src)),
            Case("imaging SetImagingSettings", options, path,
                 imaging("SetImagingSettings", src + FULL_SETTINGS +
                         "<ForcePersistence>false</ForcePersistence>")),
            Case("imaging GetImagingSettings set", options, path,
                 imaging("GetImagingSettings", src)),
            Case("imaging Move", options, path,
                 imaging("Move", src + "<Focus><Absolute xmlns=\"" + TT_NS +
                         "\"><Position>0.5</Position></Absolute></Focus>")),
        ]
    return cases


# One fault of each kind, with its code and subcodes.
FAULTS = [
    fault("envelope not readable", (), "/onvif/device_service", "", "Sender", ("WellFormed",),
          document="<Envelope"),
    fault("SOAP 1.1 envelope", (), "/onvif/device_service", "", "Sender", ("WellFormed",),
          document='<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/">'
                   "<s:Body/></s:Envelope>"),
    fault("no request element", (), "/onvif/device_service", "", "Sender", ("UnknownAction",)),
    fault("action not supported", (), "/onvif/media_service", media("GetAudioOutputs"),
          "Receiver", ("ActionNotSupported",)),
    fault("body over the limit", (), "/onvif/device_service", "", "Receiver", ("OutofMemory",),
          announce=OVERSIZED),
    fault("request that does not read", (), "/onvif/ptz_service",
          ptz("Stop", token("ProfileToken", "profile_0") + "<Zoom>maybe</Zoom>"),
          "Receiver", ("InvalidArgVal",)),
    fault("unknown profile", (), "/onvif/media_service",
          media("GetStreamUri", token("ProfileToken", "profile_9")),
          "Receiver", ("InvalidArgVal", "NoProfile")),
    fault("profile without a PTZ head", (), "/onvif/ptz_service",
          ptz("GetStatus", token("ProfileToken", "profile_1")),
          "Receiver", ("InvalidArgVal", "NoPTZProfile")),
    fault("unknown preset", (), "/onvif/ptz_service",
          ptz("GotoPreset", token("ProfileToken", "profile_0")
              + token("PresetToken", "preset_x")),
          "Receiver", ("InvalidArgVal", "NoToken")),
    fault("unknown video source", (), "/onvif/imaging_service",
          imaging("GetImagingSettings", token("VideoSourceToken", "video_source_9")),
          "Receiver", ("InvalidArgVal", "NoSource")),
    fault("imaging mode outside the schema", (), "/onvif/imaging_service",
          imaging("SetImagingSettings", token("VideoSourceToken", "video_source_0")
                  + "<ImagingSettings><IrCutFilter>DAY</IrCutFilter></ImagingSettings>"),
          "Receiver", ("InvalidArgVal", "SettingsInvalid")),
    fault("authentication failed", ("-password", "quorbe"), "/onvif/device_service",
          device("GetDeviceInformation"), "Sender", ("NotAuthorized",)),
]

# Device service: each operation it answers beyond the first five, in the state the ones before
# leave, then one row per kind of fault.
def device_op(action, inner=""):
    return op(DEVICE_NS, action, inner)


def scope_items(*items):
    return "".join(token("ScopeItem", i) for i in items)


FIXED_SCOPE = "onvif://www.onvif.org/type/video_encoder"
DEVICE_PATH = "/onvif/device_service"


def device_operations(options):
    cases = [Case(f"device {a}", options, DEVICE_PATH, device_op(a))
             for a in ("GetServiceCapabilities", "GetNetworkInterfaces", "GetScopes",
                       "GetHostname", "GetDNS", "GetNTP", "GetNetworkProtocols",
                       "GetNetworkDefaultGateway", "GetDiscoveryMode", "GetUsers", "GetWsdlUrl",
                       "GetEndpointReference")]
    cases += [
        Case("device GetServices with capabilities", options, DEVICE_PATH,
             device_op("GetServices", token("IncludeCapability", "true"))),
        Case("device SetScopes", options, DEVICE_PATH,
             device_op("SetScopes", token("Scopes", "onvif://www.onvif.org/location/city/Porto")
                       + token("Scopes", "onvif://www.onvif.org/name/Porch"))),
        Case("device AddScopes", options, DEVICE_PATH,
             device_op("AddScopes", scope_items("onvif://www.onvif.org/location/floor/2"))),
        Case("device RemoveScopes", options, DEVICE_PATH,
             device_op("RemoveScopes", scope_items("onvif://www.onvif.org/name/Porch"))),
        Case("device GetScopes changed", options, DEVICE_PATH, device_op("GetScopes")),
        Case("device SetDiscoveryMode", options, DEVICE_PATH,
             device_op("SetDiscoveryMode", token("DiscoveryMode", "NonDiscoverable"))),
        Case("device GetDiscoveryMode changed", options, DEVICE_PATH,
             device_op("GetDiscoveryMode")),
        fault("device RemoveScopes fixed", options, DEVICE_PATH,
              device_op("RemoveScopes", scope_items(FIXED_SCOPE)), "Receiver",
              ("InvalidArgVal", "FixedScope")),
        fault("device RemoveScopes unknown", options, DEVICE_PATH,
              device_op("RemoveScopes", scope_items("onvif://www.onvif.org/none")), "Receiver",
              ("InvalidArgVal", "NoScope")),
        fault("device SetScopes over a fixed scope", options, DEVICE_PATH,
              device_op("SetScopes", token("Scopes", FIXED_SCOPE)), "Receiver",
              ("InvalidArgVal", "ScopeOverwrite")),
        fault("device AddScopes too many", options, DEVICE_PATH,
              device_op("AddScopes", scope_items(
                  *(f"onvif://www.onvif.org/location/{i}" for i in range(40)))), "Receiver",
              ("InvalidArgVal", "TooManyScopes")),
        fault("device AddScopes too long", options, DEVICE_PATH,
              device_op("AddScopes", scope_items("onvif://www.onvif.org/" + "x" * 300)),
              "Receiver", ("InvalidArgVal",)),
        fault("device SetDiscoveryMode invalid", options, DEVICE_PATH,
              device_op("SetDiscoveryMode", token("DiscoveryMode", "Hidden")), "Receiver",
              ("InvalidArgVal",)),
    ]
    return cases


DEVICE_CASES = (device_operations(())
                + device_operations(("-ptz=false", "-imaging=false", "-username", "")))


# ---- PTZ service: nodes, configurations, capabilities, presets and home ----

def ptz_presets_and_nodes(options):
    """The PTZ operations beyond moves, with each fault they give, in an order whose state
    each later case reads (a preset set, renamed, listed, removed; home set, then gone to)."""
    path = "/onvif/ptz_service"
    p0 = token("ProfileToken", "profile_0")

    def case(name, body, subcodes=None):
        if subcodes is None:
            return Case(f"ptz {name}", options, path, body)
        return fault(f"ptz {name}", options, path, body, "Receiver", ("InvalidArgVal",) + subcodes)

    def set_preset(profile, name=None, preset=None):
        inner = token("ProfileToken", profile)
        inner += token("PresetName", name) if name is not None else ""
        inner += token("PresetToken", preset) if preset is not None else ""
        return ptz("SetPreset", inner)

    return [
        case("GetServiceCapabilities", ptz("GetServiceCapabilities")),
        case("GetNodes", ptz("GetNodes")),
        case("GetNode", ptz("GetNode", token("NodeToken", "ptz_node_2"))),
        case("GetNode unknown", ptz("GetNode", token("NodeToken", "ptz_node_1")), ("NoEntity",)),
        case("GetConfigurations", ptz("GetConfigurations")),
        case("GetConfiguration", ptz("GetConfiguration",
                                     token("PTZConfigurationToken", "ptz_node_0"))),
        case("GetConfiguration unknown",
             ptz("GetConfiguration", token("PTZConfigurationToken", "nope")), ("NoConfig",)),
        case("GetConfigurationOptions", ptz("GetConfigurationOptions",
                                            token("ConfigurationToken", "ptz_node_0"))),
        case("GetConfigurationOptions unknown",
             ptz("GetConfigurationOptions", token("ConfigurationToken", "")), ("NoConfig",)),
        case("AbsoluteMove before SetPreset",
             ptz("AbsoluteMove", p0 + vector("Position", 30, -20, 0.25))),
        case("SetPreset new", set_preset("profile_0", "Door")),
        case("SetPreset without a name", set_preset("profile_0")),
        case("SetPreset rename", set_preset("profile_0", "Gate", "preset_0_2")),
        case("GetPresets after SetPreset", ptz("GetPresets", p0)),
        case("SetPreset name in use", set_preset("profile_0", "Entrance"), ("PresetExist",)),
        case("SetPreset name too long", set_preset("profile_0", "x" * 65), ("InvalidPresetName",)),
        case("SetPreset unknown token", set_preset("profile_0", "Yard", "preset_9"), ("NoToken",)),
        case("SetPreset no head", set_preset("profile_1", "Door"), ("NoPTZProfile",)),
        case("SetPreset no profile", set_preset("profile_7", "Door"), ("NoProfile",)),
        case("RemovePreset", ptz("RemovePreset", p0 + token("PresetToken", "preset_0_2"))),
        case("RemovePreset configured", ptz("RemovePreset", p0 + token("PresetToken", "preset_0_0"))),
        case("RemovePreset unknown",
             ptz("RemovePreset", p0 + token("PresetToken", "preset_0_2")), ("NoToken",)),
        case("GetPresets after RemovePreset", ptz("GetPresets", p0)),
        case("SetHomePosition", ptz("SetHomePosition", p0)),
        case("GotoHomePosition", ptz("GotoHomePosition", p0 + vector("Speed", 1, 1, 1))),
        case("GotoHomePosition no head",
             ptz("GotoHomePosition", token("ProfileToken", "profile_1")), ("NoPTZProfile",)),
        case("SetHomePosition no profile",
             ptz("SetHomePosition", token("ProfileToken", "x")), ("NoProfile",)),
    ] + [
        # Fills the one head of a single-profile camera up to its maximum, then one more.
        Case(f"ptz SetPreset {n}", ("-profiles", "1"), path, set_preset("profile_0", f"P{n}"))
        for n in range(30)
    ] + [
        fault("ptz SetPreset too many", ("-profiles", "1"), path, set_preset("profile_0", "P30"),
              "Receiver", ("InvalidArgVal", "TooManyPresets")),
    ]


CASES = (every_operation((), True, True)
         + every_operation(("-events",), True, True)
         + every_operation(("-ptz=false", "-imaging=false"), False, False)
         + every_operation(("-events", "-profiles", "10", "-ptz=false"), False, True)
         + ptz_presets_and_nodes(())
         + FAULTS
         + DEVICE_CASES)


# ---- Event service: subscriptions, pulls and their faults ----

EVENTS_PATH = "/onvif/events_service"


def events(action, inner=""):
    return op(EVENTS_NS, action, inner)


def wsnt(action, inner=""):
    return op(WSNT_NS, action, inner)


def topic_filter(expression):
    return ('<Filter><TopicExpression xmlns="http://docs.oasis-open.org/wsn/b-2" '
            'xmlns:tns1="http://www.onvif.org/ver10/topics" '
            'Dialect="http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet">'
            f"{expression}</TopicExpression></Filter>")


def pull(timeout="PT0S", limit=100):
    return events("PullMessages", token("Timeout", timeout) + token("MessageLimit", limit))


def event_cases(options):
    sub = SUBSCRIPTION
    return [
        Case("events GetServiceCapabilities", options, EVENTS_PATH,
             events("GetServiceCapabilities")),
        Case("events GetEventProperties", options, EVENTS_PATH, events("GetEventProperties")),
        Case("events CreatePullPointSubscription", options, EVENTS_PATH,
             events("CreatePullPointSubscription",
                    token("InitialTerminationTime", "PT2M"))),
        Case("events PullMessages Initialized", options, sub, pull()),
        Case("events PullMessages empty", options, sub, pull()),
        Case("events SetSynchronizationPoint", options, sub, events("SetSynchronizationPoint")),
        Case("events PullMessages limited", options, sub, pull(limit=1)),
        Case("events Renew", options, sub, wsnt("Renew", token("TerminationTime", "PT10M"))),
        Case("events Unsubscribe", options, sub, wsnt("Unsubscribe")),
        fault("events PullMessages unknown subscription", options, sub, pull(), "Sender",
              ("InvalidArgVal", "ResourceUnknown")),
        fault("events Renew unknown subscription", options, sub,
              wsnt("Renew", token("TerminationTime", "PT1M")), "Sender",
              ("InvalidArgVal", "ResourceUnknown")),
        fault("events filter of no topic", options, EVENTS_PATH,
              events("CreatePullPointSubscription", topic_filter("tns1:Device/Trigger")),
              "Sender", ("InvalidArgVal", "TopicNotSupportedFault")),
        fault("events bad termination time", options, EVENTS_PATH,
              events("CreatePullPointSubscription", token("InitialTerminationTime", "never")),
              "Sender", ("InvalidArgVal", "UnacceptableInitialTerminationTimeFault")),
        fault("events PullMessages at the service address", options, EVENTS_PATH, pull(),
              "Receiver", ("ActionNotSupported",)),
        # A preset move, then the message it published.
        Case("events CreatePullPointSubscription presets", options, EVENTS_PATH,
             events("CreatePullPointSubscription", topic_filter("tns1:PTZController//."))),
        Case("events GotoPreset", options, "/onvif/ptz_service",
             ptz("GotoPreset", token("ProfileToken", "profile_0")
                 + token("PresetToken", "preset_0_1"))),
        Case("events PullMessages Invoked", options, sub, pull("PT5S")),
    ] + [
        Case(f"events CreatePullPointSubscription {n}", options, EVENTS_PATH,
             events("CreatePullPointSubscription"))
        for n in range(15)
    ] + [
        fault("events CreatePullPointSubscription too many", options, EVENTS_PATH,
              events("CreatePullPointSubscription"), "Receiver",
              ("Action", "TooManySubscriptions")),
    ]


# The simulated motion's Changed messages, which a waiting pull receives.
MOTION_CASES = [
    Case("events CreatePullPointSubscription motion", ("-events", "-motion", "100ms"),
         EVENTS_PATH,
         events("CreatePullPointSubscription", topic_filter("tns1:VideoSource/MotionAlarm"))),
    Case("events PullMessages motion Initialized", ("-events", "-motion", "100ms"), SUBSCRIPTION,
         pull(limit=3)),
    Case("events PullMessages motion Changed", ("-events", "-motion", "100ms"), SUBSCRIPTION,
         pull("PT5S", 1)),
]

CASES += event_cases(("-events",)) + MOTION_CASES


# ---- Media service: the configurations, their options and the capabilities ----

def media_operations(options):
    """Each media operation that reads a configuration, its main path and each fault it gives."""
    path = "/onvif/media_service"
    p0 = token("ProfileToken", "profile_0")
    px = token("ProfileToken", "profile_x")
    enc0 = token("ConfigurationToken", "profile_0_encoder")
    src0 = token("ConfigurationToken", "video_source_0")
    nowhere = token("ConfigurationToken", "nowhere")
    answers = [
        ("GetServiceCapabilities", ""),
        ("GetProfile", p0),
        ("GetVideoSourceConfigurations", ""),
        ("GetVideoSourceConfiguration", src0),
        ("GetCompatibleVideoSourceConfigurations", p0),
        ("GetVideoEncoderConfigurations", ""),
        ("GetVideoEncoderConfiguration", enc0),
        ("GetCompatibleVideoEncoderConfigurations", p0),
        ("GetVideoEncoderConfigurationOptions", ""),
        ("GetVideoEncoderConfigurationOptions", p0),
        ("GetVideoEncoderConfigurationOptions", enc0 + p0),
        ("GetGuaranteedNumberOfVideoEncoderInstances", src0),
        ("GetAudioSources", ""),
        ("GetAudioEncoderConfigurations", ""),
    ]
    no_profile, no_config = ("InvalidArgVal", "NoProfile"), ("InvalidArgVal", "NoConfig")
    faults = [
        ("GetProfile", px, no_profile),
        ("GetCompatibleVideoSourceConfigurations", px, no_profile),
        ("GetCompatibleVideoEncoderConfigurations", px, no_profile),
        ("GetVideoEncoderConfigurationOptions", px, no_profile),
        ("GetVideoSourceConfiguration", nowhere, no_config),
        ("GetVideoEncoderConfiguration", src0, no_config),
        ("GetVideoEncoderConfigurationOptions", nowhere, no_config),
        ("GetGuaranteedNumberOfVideoEncoderInstances", enc0, no_config),
    ]
    return ([Case(f"media {a} {inner}", options, path, media(a, inner)) for a, inner in answers]
            + [fault(f"media {a} {inner}", options, path, media(a, inner), "Receiver", subcodes)
               for a, inner, subcodes in faults])


CASES += media_operations(()) + media_operations(("-profiles", "10", "-ptz=false"))


# Imaging service: capabilities, focus status through a move and a Stop, move options, and each
# kind of fault these give.
def imaging_focus_cases(options):
    path = "/onvif/imaging_service"
    src = token("VideoSourceToken", "video_source_0")
    nowhere = token("VideoSourceToken", "no_such_source")
    no_source = ("InvalidArgVal", "NoSource")

    def focus(kind, inner):
        return imaging("Move", src + f'<Focus><{kind} xmlns="{TT_NS}">{inner}</{kind}></Focus>')

    return [
        Case("imaging GetServiceCapabilities", options, path, imaging("GetServiceCapabilities")),
        Case("imaging GetStatus idle", options, path, imaging("GetStatus", src)),
        Case("imaging GetMoveOptions", options, path, imaging("GetMoveOptions", src)),
        Case("imaging Move relative", options, path,
             focus("Relative", "<Distance>-0.2</Distance>")),
        Case("imaging GetStatus moving", options, path, imaging("GetStatus", src)),
        Case("imaging Move continuous", options, path, focus("Continuous", "<Speed>0.5</Speed>")),
        Case("imaging Stop", options, path, imaging("Stop", src)),
        Case("imaging GetStatus stopped", options, path, imaging("GetStatus", src)),
        Case("imaging Move to the advertised maximum", options, path,
             focus("Absolute", "<Position>3.4028234663852886e+38</Position>")),
        Case("imaging GetStatus at the maximum", options, path, imaging("GetStatus", src)),
        fault("imaging GetStatus unknown source", options, path, imaging("GetStatus", nowhere),
              "Receiver", no_source),
        fault("imaging GetMoveOptions unknown source", options, path,
              imaging("GetMoveOptions", nowhere), "Receiver", no_source),
        fault("imaging Stop unknown source", options, path, imaging("Stop", nowhere), "Receiver",
              no_source),
        fault("imaging Move out of range", options, path,
              focus("Absolute", "<Position>1e39</Position>"), "Receiver",
              ("InvalidArgVal", "SettingsInvalid")),
        fault("imaging GetStatus unreadable", options, path,
              '<GetStatus xmlns="urn:elsewhere"><VideoSourceToken>video_source_0'
              "</VideoSourceToken></GetStatus>", "Receiver", ("InvalidArgVal",)),
    ]


CASES += imaging_focus_cases(()) + imaging_focus_cases(("-profiles", "10", "-ptz=false"))


# Device clock, relays and zero configuration; media OSDs and metadata: each answer in the states
# a client leaves, and each refusal.
def clock_relays_osds_metadata(options):
    def set_time(kind, tz=None, utc=None, daylight="false"):
        inner = token("DateTimeType", kind) + token("DaylightSavings", daylight)
        if tz is not None:
            inner += f'<TimeZone><TZ xmlns="{TT_NS}">{tz}</TZ></TimeZone>'
        if utc is not None:
            h, mi, s, y, mo, d = utc
            inner += (f'<UTCDateTime><Time xmlns="{TT_NS}"><Hour>{h}</Hour><Minute>{mi}</Minute>'
                      f'<Second>{s}</Second></Time><Date xmlns="{TT_NS}"><Year>{y}</Year>'
                      f"<Month>{mo}</Month><Day>{d}</Day></Date></UTCDateTime>")
        return device_op("SetSystemDateAndTime", inner)

    src0 = token("ConfigurationToken", "video_source_0")
    nowhere = token("ConfigurationToken", "no_such_source")
    invalid_time = ("InvalidArgVal", "InvalidDateTime")
    no_config = ("InvalidArgVal", "NoConfig")
    return [
        Case("device SetSystemDateAndTime manual", options, DEVICE_PATH,
             set_time("Manual", "CET-1CEST,M3.5.0,M10.5.0/3", (12, 0, 0, 2030, 6, 15), "true")),
        Case("device GetSystemDateAndTime manual", options, DEVICE_PATH,
             device_op("GetSystemDateAndTime")),
        fault("device SetSystemDateAndTime 30 February", options, DEVICE_PATH,
              set_time("Manual", utc=(0, 0, 0, 2030, 2, 30)), "Receiver", invalid_time),
        fault("device SetSystemDateAndTime manual without a time", options, DEVICE_PATH,
              set_time("Manual"), "Receiver", invalid_time),
        fault("device SetSystemDateAndTime unreadable zone", options, DEVICE_PATH,
              set_time("NTP", "Europe/Berlin"), "Receiver", ("InvalidArgVal", "InvalidTimeZone")),
        fault("device SetSystemDateAndTime unknown type", options, DEVICE_PATH,
              set_time("Sometimes"), "Receiver", ("InvalidArgVal",)),
        Case("device SetSystemDateAndTime NTP", options, DEVICE_PATH, set_time("NTP", "UTC")),
        Case("device GetSystemDateAndTime NTP", options, DEVICE_PATH,
             device_op("GetSystemDateAndTime")),
        Case("device GetRelayOutputs", options, DEVICE_PATH, device_op("GetRelayOutputs")),
        Case("device GetZeroConfiguration", options, DEVICE_PATH,
             device_op("GetZeroConfiguration")),
        Case("media GetOSDs", options, "/onvif/media_service", media("GetOSDs")),
        Case("media GetOSDs of a source", options, "/onvif/media_service", media("GetOSDs", src0)),
        Case("media GetOSDOptions", options, "/onvif/media_service", media("GetOSDOptions", src0)),
        Case("media GetMetadataConfigurations", options, "/onvif/media_service",
             media("GetMetadataConfigurations")),
        fault("media GetOSDs unknown source", options, "/onvif/media_service",
              media("GetOSDs", nowhere), "Receiver", no_config),
        fault("media GetOSDOptions unknown source", options, "/onvif/media_service",
              media("GetOSDOptions", nowhere), "Receiver", no_config),
    ]


CASES += (clock_relays_osds_metadata(("-events",))
          + clock_relays_osds_metadata(("-ptz=false", "-imaging=false")))


# Media service: an encoder change, the answers that show it, its refusals, and the stream setups
# GetStreamUri refuses.
def encoder_change_cases(options):
    path = "/onvif/media_service"
    p0 = token("ProfileToken", "profile_0")
    enc0 = token("ConfigurationToken", "profile_0_encoder")

    def configuration(tok, width, height, fps, gov, profile, encoding="H264"):
        return (f'<Configuration token="{tok}"><Name xmlns="{TT_NS}">Changed</Name>'
                f'<UseCount xmlns="{TT_NS}">1</UseCount><Encoding xmlns="{TT_NS}">{encoding}</Encoding>'
                f'<Resolution xmlns="{TT_NS}"><Width>{width}</Width><Height>{height}</Height>'
                f'</Resolution><Quality xmlns="{TT_NS}">50</Quality>'
                f'<RateControl xmlns="{TT_NS}"><FrameRateLimit>{fps}</FrameRateLimit>'
                "<EncodingInterval>1</EncodingInterval><BitrateLimit>1024</BitrateLimit>"
                f'</RateControl><H264 xmlns="{TT_NS}"><GovLength>{gov}</GovLength>'
                f"<H264Profile>{profile}</H264Profile></H264>"
                f'<Multicast xmlns="{TT_NS}"><Address><Type>IPv4</Type>'
                "<IPv4Address>0.0.0.0</IPv4Address></Address><Port>0</Port><TTL>0</TTL>"
                f'<AutoStart>false</AutoStart></Multicast><SessionTimeout xmlns="{TT_NS}">PT60S'
                "</SessionTimeout></Configuration><ForcePersistence>true</ForcePersistence>")

    def setup(stream, protocol):
        return (f'<StreamSetup><Stream xmlns="{TT_NS}">{stream}</Stream>'
                f'<Transport xmlns="{TT_NS}"><Protocol>{protocol}</Protocol></Transport>'
                f"</StreamSetup>{p0}")

    set_action = "SetVideoEncoderConfiguration"
    modify = ("InvalidArgVal", "ConfigModify")
    return [
        Case("media SetVideoEncoderConfiguration", options, path,
             media(set_action, configuration("profile_0_encoder", 640, 360, 15, 60, "Baseline"))),
        Case("media GetProfiles after a change", options, path, media("GetProfiles")),
        Case("media GetProfile after a change", options, path, media("GetProfile", p0)),
        Case("media GetVideoEncoderConfiguration after a change", options, path,
             media("GetVideoEncoderConfiguration", enc0)),
        Case("media GetVideoEncoderConfigurations after a change", options, path,
             media("GetVideoEncoderConfigurations")),
        fault("media SetVideoEncoderConfiguration resolution", options, path,
              media(set_action, configuration("profile_0_encoder", 1000, 1000, 15, 60, "Main")),
              "Sender", modify),
        fault("media SetVideoEncoderConfiguration frame rate", options, path,
              media(set_action, configuration("profile_0_encoder", 640, 360, 61, 60, "Main")),
              "Sender", modify),
        fault("media SetVideoEncoderConfiguration GOP", options, path,
              media(set_action, configuration("profile_0_encoder", 640, 360, 15, 301, "Main")),
              "Sender", modify),
        fault("media SetVideoEncoderConfiguration profile", options, path,
              media(set_action, configuration("profile_0_encoder", 640, 360, 15, 60, "High")),
              "Sender", modify),
        fault("media SetVideoEncoderConfiguration encoding", options, path,
              media(set_action, configuration("profile_0_encoder", 640, 360, 15, 60, "Main",
                                              "JPEG")),
              "Sender", modify),
        fault("media SetVideoEncoderConfiguration unknown", options, path,
              media(set_action, configuration("profile_9_encoder", 640, 360, 15, 60, "Main")),
              "Receiver", ("InvalidArgVal", "NoConfig")),
        Case("media GetStreamUri RTSP over HTTP", options, path,
             media("GetStreamUri", setup("RTP-Unicast", "HTTP"))),
        Case("media GetStreamUri UDP", options, path,
             media("GetStreamUri", setup("RTP-Unicast", "UDP"))),
        fault("media GetStreamUri multicast", options, path,
              media("GetStreamUri", setup("RTP-Multicast", "UDP")), "Sender",
              ("InvalidArgVal", "InvalidStreamSetup")),
        fault("media GetStreamURI unknown transport", options, path,
              media("GetStreamURI", setup("RTP-Unicast", "SCTP")), "Sender",
              ("InvalidArgVal", "InvalidStreamSetup")),
    ]


CASES += encoder_change_cases(("-profiles", "3"))


# ---- PTZ physical motion: the field-of-view space, moves in it, and a space not offered ----

FOV_SPACE = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/TranslationSpaceFov"


def ptz_physical_cases(options):
    path = "/onvif/ptz_service"
    p0 = token("ProfileToken", "profile_0")
    fov = f'<Translation><PanTilt xmlns="{TT_NS}" x="0.5" y="-0.25" space="{FOV_SPACE}"/></Translation>'
    other = f'<Position><PanTilt xmlns="{TT_NS}" x="1" y="1" space="urn:other"/></Position>'
    return [
        Case("ptz GetNodes physical", options, path, ptz("GetNodes")),
        Case("ptz GetNode physical", options, path, ptz("GetNode", token("NodeToken", "ptz_node_0"))),
        Case("ptz GetConfigurationOptions physical", options, path,
             ptz("GetConfigurationOptions", token("ConfigurationToken", "ptz_node_0"))),
        Case("ptz RelativeMove in the field of view", options, path, ptz("RelativeMove", p0 + fov)),
        Case("ptz GetStatus travelling", options, path, ptz("GetStatus", p0)),
        Case("ptz ContinuousMove with a timeout", options, path,
             ptz("ContinuousMove", p0 + vector("Velocity", 0.5, 0, 0) + token("Timeout", "PT2S"))),
        Case("ptz GetStatus running", options, path, ptz("GetStatus", p0)),
        fault("ptz AbsoluteMove in a space not offered", options, path,
              ptz("AbsoluteMove", p0 + other), "Sender", ("InvalidArgVal", "SpaceNotSupported")),
        fault("ptz ContinuousMove unreadable timeout", options, path,
              ptz("ContinuousMove", p0 + vector("Velocity", 0.5, 0, 0) + token("Timeout", "soon")),
              "Receiver", ("InvalidArgVal",)),
    ]


CASES += ptz_physical_cases(("-ptz-motion", "physical"))
CASES.append(fault("ptz RelativeMove in the field of view, instant", (), "/onvif/ptz_service",
                   ptz("RelativeMove", token("ProfileToken", "profile_0")
                       + f'<Translation><PanTilt xmlns="{TT_NS}" x="0.5" y="0" '
                       f'space="{FOV_SPACE}"/></Translation>'),
                   "Sender", ("InvalidArgVal", "SpaceNotSupported")))


# ---- Schemas ----

def schema_folder():
    """The folder to read, and whether it holds the schemas."""
    folder = os.path.normpath(os.environ.get("VCAM_ONVIF_SCHEMAS")
                              or os.path.join(PROJECT, "..", "shared", "onvif-schemas"))
    return folder, os.path.isfile(os.path.join(folder, "catalog.tsv"))


def catalog_locations(folder):
    """The namespace and local copy of each schema that catalog.tsv maps (.xsd rows only)."""
    locations = []
    with open(os.path.join(folder, "catalog.tsv"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            _, path, namespace = line.rstrip("\n").split("\t")
            if path.endswith(".xsd"):
                locations.append((namespace, os.path.join(folder, path)))
    return locations


def declarations(start_tag):
    return dict(re.findall(r'\s(xmlns(?::[\w.-]+)?)="([^"]*)"', start_tag))


def embedded_schema(wsdl_path):
    """The schema in the WSDL's types, as a document of its own: the prefixes that the WSDL's
    root declares are copied onto it, since its QNames use them."""
    with open(wsdl_path, encoding="utf-8") as f:
        text = f.read()
    root_tag = re.search(r"<(?:[\w.-]+:)?definitions\b[^>]*>", text).group(0)
    start = re.search(r"<xs:schema\b[^>]*>", text)
    end = text.index("</xs:schema>", start.end()) + len("</xs:schema>")
    have = declarations(start.group(0))
    extra = "".join(f' {k}="{v}"' for k, v in declarations(root_tag).items()
                    if k not in have and k != "xmlns")
    return text[start.start():start.end() - 1] + extra + ">" + text[start.end():end]


def load_schemas(folder):
    import xmlschema
    locations = catalog_locations(folder)
    schemas = {}
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for path, (wsdl, _) in SERVICES.items():
            wsdl_path = os.path.join(folder, wsdl)
            schemas[path] = xmlschema.XMLSchema11(
                embedded_schema(wsdl_path), base_url=os.path.dirname(wsdl_path) + "/",
                locations=locations, allow="local")
        envelope = xmlschema.XMLSchema11(os.path.join(folder, "external/w3c/soap-envelope.xsd"),
                                         locations=locations, allow="local")
    return schemas, envelope


# ---- vcamd ----

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Vcamd:
    def __init__(self, binary, options):
        self.log = tempfile.TemporaryFile()
        for _ in range(5):
            self.port = free_port()
            self.proc = subprocess.Popen(
                [binary, "-host", "127.0.0.1", "-port", str(self.port), *options],
                stdout=self.log, stderr=subprocess.STDOUT)
            if self._wait_ready():
                return
            self.stop()
        self.log.seek(0)
        raise RuntimeError(f"vcamd {' '.join(options)} did not start:\n"
                           + self.log.read().decode(errors="replace"))

    def _wait_ready(self):
        for _ in range(300):
            if self.proc.poll() is not None:
                return False  # the port was taken in between: try another
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.1)
        return False

    subscription = ""

    def post(self, case):
        """The status, content type and text of the answer to `case`'s request."""
        if case.announce is not None:
            data, length = None, case.announce
        else:
            data = (case.document if case.document is not None
                    else f'<Envelope xmlns="{ENV_NS}"><Body>{case.body}</Body></Envelope>').encode()
            length = len(data)
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.putrequest("POST", case.path.replace(SUBSCRIPTION, self.subscription))
            conn.putheader("Content-Type", SOAP_TYPE)
            conn.putheader("Content-Length", str(length))
            conn.endheaders(data)
            reply = conn.getresponse()
            text = reply.read().decode()
            made = re.search(r"<wsa:Address>http://[^/<]*(/[^<]*)</wsa:Address>", text)
            if made:
                self.subscription = made.group(1)
            return reply.status, reply.getheader("Content-Type"), text
        finally:
            conn.close()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# ---- Checks ----

def reasons(schema, source):
    return [str(e.reason or e.message) + (f" (at {e.path})" if e.path else "")
            for e in schema.iter_errors(source)]


def resolve(element, qname):
    """The (namespace, local name) of a QName in the text of `element`, by the declarations in
    scope there."""
    prefix, _, local = qname.strip().rpartition(":")
    declaration = f"xmlns:{prefix}" if prefix else "xmlns"
    node = element
    while node is not None and node.nodeType == node.ELEMENT_NODE:
        if node.hasAttribute(declaration):
            return node.getAttribute(declaration), local
        node = node.parentNode
    return None, local


def env_children(element, local):
    return [c for c in element.childNodes
            if c.nodeType == c.ELEMENT_NODE and c.namespaceURI == ENV_NS and c.localName == local]


def own_text(element):
    return "".join(c.data for c in element.childNodes if c.nodeType == c.TEXT_NODE)


def check_fault(case, text):
    """What the envelope schema cannot see in a Fault: the codes as QNames (the schema takes any
    QName), Reason/Text's language, and text directly in Detail."""
    # ElementTree drops the namespace declarations that the QNames in the codes need.
    faults = xml.dom.minidom.parseString(text).getElementsByTagNameNS(ENV_NS, "Fault")
    if len(faults) != 1:
        return [f"{len(faults)} Fault elements"]
    problems = []
    want = [(ENV_NS, case.code)] + [(TER_NS, s) for s in case.subcodes]
    have = []
    codes = env_children(faults[0], "Code")
    level = codes[0] if codes else None
    while level is not None:
        values = env_children(level, "Value")
        if values:
            have.append(resolve(values[0], own_text(values[0])))
        below = env_children(level, "Subcode")
        level = below[0] if below else None
    if have != want:
        problems.append(f"codes {have}, expected {want}")
    # Detail's content is elements only, but xmlschema lets text pass where a type's whole
    # content is a wildcard; stricter readers (.NET, Xerces) refuse it.
    for detail in env_children(faults[0], "Detail"):
        if own_text(detail).strip():
            problems.append(f"character data directly in Detail: {own_text(detail).strip()!r}")
    for t in faults[0].getElementsByTagNameNS(ENV_NS, "Text"):
        if t.parentNode.localName == "Reason" and t.getAttributeNS(XML_NS, "lang") != "en":
            problems.append('Reason/Text without xml:lang="en"')
    return problems


def check(case, status, content_type, text, schemas, envelope):
    """The problems with one answer; none when it is as the case expects and valid."""
    problems = []
    want = 200 if case.kind == ANSWER else 500
    if status != want:
        problems.append(f"HTTP status {status}, expected {want}")
    if content_type != SOAP_TYPE:
        problems.append(f"content type {content_type}, expected {SOAP_TYPE}")
    try:
        doc = ET.fromstring(text)
    except ET.ParseError as e:
        return problems + [f"not well-formed: {e}"]
    problems += ["envelope: " + r for r in reasons(envelope, text)]
    body = doc.find(f"{{{ENV_NS}}}Body")
    child = body[0] if body is not None and len(body) else None
    if child is None:
        return problems + ["the Body has no child"]
    if case.kind == FAULT:
        if child.tag != f"{{{ENV_NS}}}Fault":
            return problems + [f"expected a Fault, got {child.tag}"]
        return problems + check_fault(case, text)
    service = "/onvif/events_service" if case.path == SUBSCRIPTION else case.path
    namespace = SERVICES[service][1]
    expected = f"{{{namespace}}}{case.validate_as}" if case.validate_as else None
    if expected:
        child.tag = expected
    elif not any(child.tag.startswith(f"{{{ns}}}")
                 for ns in (namespace,) + OTHER_NAMESPACES.get(case.path, ())):
        problems.append(f"{child.tag} is not in {namespace}")
    problems += ["body: " + r for r in reasons(schemas[service], ET.tostring(child, "unicode"))]
    # A service entry's capabilities are open content to the device schema; each is checked
    # against the schema of the service whose namespace it is in.
    by_namespace = {ns: path for path, (_, ns) in SERVICES.items()}
    for inner in child.findall(f"{{{DEVICE_NS}}}Service/{{{DEVICE_NS}}}Capabilities/*"):
        path = by_namespace.get(inner.tag[1:].split("}")[0])
        if path:
            problems += [f"service capabilities {inner.tag}: " + r
                         for r in reasons(schemas[path], ET.tostring(inner, "unicode"))]
    return problems


# ---- WS-Discovery messages ----

WSD_NS = "http://schemas.xmlsoap.org/ws/2005/04/discovery"
WSA_NS = "http://schemas.xmlsoap.org/ws/2004/08/addressing"
DISCOVERY_BODIES = {"Hello", "Bye", "ProbeMatches", "ResolveMatches"}
DEVICE_TYPES = {("http://www.onvif.org/ver10/network/wsdl", "NetworkVideoTransmitter"),
                (DEVICE_NS, "Device")}


def check_discovery(text, envelope, wsd, wsa):
    """The problems with one discovery message: the envelope, each header block and the Body's
    child against their schemas, and the Types QNames resolved by the declarations in scope."""
    try:
        doc = ET.fromstring(text)
    except ET.ParseError as e:
        return [f"not well-formed: {e}"]
    problems = ["envelope: " + r for r in reasons(envelope, text)]
    header = doc.find(f"{{{ENV_NS}}}Header")
    if header is None:
        problems.append("no Header")
    else:
        for block in header:
            schema = {WSA_NS: wsa, WSD_NS: wsd}.get(block.tag[1:].split("}")[0])
            if schema is None:
                problems.append(f"header block {block.tag} in no discovery namespace")
                continue
            problems += [f"header {block.tag}: " + r
                         for r in reasons(schema, ET.tostring(block, "unicode"))]
    body = doc.find(f"{{{ENV_NS}}}Body")
    child = body[0] if body is not None and len(body) else None
    if child is None or child.tag not in {f"{{{WSD_NS}}}{n}" for n in DISCOVERY_BODIES}:
        return problems + [f"the Body's child is {None if child is None else child.tag}"]
    # ElementTree would drop the declarations that the QNames in Types need: the DOM keeps them.
    dom = xml.dom.minidom.parseString(text)
    dom_body = env_children(dom.documentElement, "Body")[0]
    dom_child = [c for c in dom_body.childNodes if c.nodeType == c.ELEMENT_NODE][0]
    problems += ["body: " + r for r in reasons(wsd, dom_child.toxml())]
    for types in dom.getElementsByTagNameNS(WSD_NS, "Types"):
        have = {resolve(types, q) for q in own_text(types).split()}
        if have != DEVICE_TYPES:
            problems.append(f"Types resolve to {sorted(have, key=str)}")
    return problems


def discovery_main(paths):
    folder, found = schema_folder()
    if not found:
        print(f"SKIPPED: no ONVIF schemas at {folder}")
        return SKIP
    import xmlschema
    locations = catalog_locations(folder)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        envelope = xmlschema.XMLSchema11(os.path.join(folder, "external/w3c/soap-envelope.xsd"),
                                         locations=locations, allow="local")
        wsd = xmlschema.XMLSchema11(os.path.join(folder, "external/discovery/ws-discovery.xsd"),
                                    locations=locations, allow="local")
        wsa = xmlschema.XMLSchema11(
            os.path.join(folder, "external/discovery/addressing-2004-08.xsd"),
            locations=locations, allow="local")
    failed = 0
    for path in paths:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        problems = check_discovery(text, envelope, wsd, wsa)
        if problems:
            failed += 1
            print(f"FAIL: {os.path.basename(path)}")
            for p in problems:
                print(f"  {p}")
            print("  message:\n    " + text.replace("\n", "\n    "))
        else:
            print(f"ok: {os.path.basename(path)}")
    print(f"{len(paths) - failed} of {len(paths)} discovery messages valid")
    return 1 if failed or not paths else 0


def main():
    if len(sys.argv) >= 2 and sys.argv[1] == "--discovery":
        return discovery_main(sys.argv[2:])
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    folder, found = schema_folder()
    if not found:
        print(f"SKIPPED: no ONVIF schemas at {folder} (no catalog.tsv there); place the folder "
              "there or name it in VCAM_ONVIF_SCHEMAS")
        return SKIP
    try:
        schemas, envelope = load_schemas(folder)
    except ImportError:
        print("FAIL: python3-xmlschema is missing for /usr/bin/python3: run scripts/install-deps.sh")
        return 1

    failed = 0
    running, server = None, None
    try:
        for case in CASES:
            if case.options != running:
                if server:
                    server.stop()
                server, running = Vcamd(sys.argv[1], case.options), case.options
            status, content_type, text = server.post(case)
            problems = check(case, status, content_type, text, schemas, envelope)
            label = f"{case.name} [{' '.join(case.options) or 'defaults'}]"
            if problems:
                failed += 1
                print(f"FAIL: {label}")
                for p in problems:
                    print(f"  {p}")
                print("  answer:\n    " + text.replace("\n", "\n    "))
            else:
                print(f"ok: {label}")
    finally:
        if server:
            server.stop()
    print(f"{len(CASES) - failed} of {len(CASES)} answers valid")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
