#!/usr/bin/env python3
"""Writes knowledge.xlsx, the small workbook of the package builder tests.

Cells are inline strings, so the workbook needs no shared-string part.
Run from this folder: python3 make_workbook.py
"""
import zipfile
from xml.sax.saxutils import escape

ROWS = [
    ["备注", "症状", "疾病", "方案", "SKU_CODE", "商品标题"],
    ["", "咳嗽", "感冒", "方案一", "SKU1", "止咳糖浆"],
    ["", "腹泻", "未知病", "方案二", "SKU9", "止泻药"],
    ["", "咳嗽", "感冒", "方案一", "SKU1", "止咳糖浆"],
    ["", "呕吐", "肠胃炎", "方案三", "", ""],
    ["", "呕吐", "皮炎", "方案四", "SKU4", "药膏"],
]


def col(i):
    return chr(ord("A") + i)


def sheet_xml():
    out = ['<?xml version="1.0" encoding="UTF-8" standalone="yes"?>',
           '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>']
    for r, row in enumerate(ROWS, start=1):
        out.append(f'<row r="{r}">')
        for c, value in enumerate(row):
            if value:
                out.append(f'<c r="{col(c)}{r}" t="inlineStr"><is><t>{escape(value)}</t></is></c>')
        out.append('</row>')
    out.append('</sheetData></worksheet>')
    return "".join(out)


PARTS = {
    "[Content_Types].xml":
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
        '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
        '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
        '</Types>',
    "_rels/.rels":
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
        '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>'
        '</Relationships>',
    "xl/workbook.xml":
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
        '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
        'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">'
        '<sheets><sheet name="知识" sheetId="1" r:id="rId1"/></sheets></workbook>',
    "xl/_rels/workbook.xml.rels":
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
        '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>'
        '</Relationships>',
    "xl/worksheets/sheet1.xml": sheet_xml(),
}

with zipfile.ZipFile("knowledge.xlsx", "w", zipfile.ZIP_DEFLATED) as z:
    for name, data in PARTS.items():
        z.writestr(zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0)), data,
                   compress_type=zipfile.ZIP_DEFLATED)
