<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="it">
<context>
    <name>CChannelSelectDialog</name>
    <message>
        <source>Select channel</source>
        <translation>Seleziona canale</translation>
    </message>
    <message>
        <source>Projects (*.qvp);;All files (*)</source>
        <translation>Progetti (*.qvp);;Tutti i file (*)</translation>
    </message>
</context>
</TS>
